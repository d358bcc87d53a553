// The do-nothing SAX handler bases: each answers S_OK to every event, so a handler overrides only what it uses.
#pragma once

#include "platform/SaxReader.h"

// Content events, all ignored.
class SAXContentHandlerImpl : public corvane::platform::SaxContentHandler {
 public:
  HRESULT StartElement(std::string_view, std::string_view, std::string_view,
                       const corvane::platform::SaxAttribute*, int) override {
    return S_OK;
  }
  HRESULT EndElement(std::string_view, std::string_view, std::string_view) override { return S_OK; }
  HRESULT Characters(std::string_view) override { return S_OK; }
  HRESULT ProcessingInstruction(std::string_view, std::string_view) override { return S_OK; }
};

// Lexical events, all ignored.
class SAXLexicalHandlerImpl : public corvane::platform::SaxLexicalHandler {
 public:
  HRESULT StartCData() override { return S_OK; }
  HRESULT EndCData() override { return S_OK; }
  HRESULT Comment(std::string_view) override { return S_OK; }
};
