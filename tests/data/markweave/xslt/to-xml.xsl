<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="yes"/>
  <xsl:param name="heading" select="'All books'"/>
  <xsl:param name="minYear" select="0"/>
  <xsl:template match="/catalog">
    <list heading="{$heading}" region="{@region}">
      <xsl:for-each select="book[@year &gt;= $minYear]">
        <xsl:sort select="title"/>
        <item id="{@id}" price="{format-number(@price, '0.00')}">
          <xsl:value-of select="title"/>
          <xsl:if test="summary"><detail><xsl:value-of select="summary"/></detail></xsl:if>
        </item>
      </xsl:for-each>
      <xsl:comment> generated </xsl:comment>
    </list>
  </xsl:template>
</xsl:stylesheet>
