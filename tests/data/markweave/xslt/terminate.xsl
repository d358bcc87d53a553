<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <out><xsl:message terminate="yes">no books wanted here</xsl:message></out>
  </xsl:template>
</xsl:stylesheet>
