<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:param name="separator" select="': '"/>
  <xsl:template match="/">
    <xsl:message>listing <xsl:value-of select="count(//book)"/> books</xsl:message>
    <xsl:for-each select="//book">
      <xsl:value-of select="@id"/><xsl:value-of select="$separator"/><xsl:value-of select="author"/>
      <xsl:text>&#10;</xsl:text>
    </xsl:for-each>
  </xsl:template>
</xsl:stylesheet>
