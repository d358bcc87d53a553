<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="ISO-8859-1"/>
  <xsl:param name="heading" select="'Books'"/>
  <xsl:template match="/">
    <html>
      <head><title><xsl:value-of select="$heading"/></title></head>
      <body>
        <h1><xsl:value-of select="$heading"/></h1>
        <br/>
        <ul>
          <xsl:apply-templates select="catalog/book"/>
        </ul>
      </body>
    </html>
  </xsl:template>
  <xsl:template match="book">
    <li class="y{@year}"><xsl:value-of select="title"/> by <xsl:value-of select="author"/></li>
  </xsl:template>
</xsl:stylesheet>
