<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="ISO-8859-1" indent="no"/>
  <xsl:template match="/">
    <names><xsl:for-each select="//author|//*[local-name()='note']"><n><xsl:value-of select="."/></n></xsl:for-each></names>
  </xsl:template>
</xsl:stylesheet>
