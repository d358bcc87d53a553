// The demo step that sends one SOAP request through each COM carrier (kinds 6 and 1).
#pragma once

#include <string>

namespace corvanetool {

// Posts an envelope with a SOAPAction to soapUrl (the embedded server's echo)
// through the WinHttp request object and the SOAP connector. Returns the
// step's details; sets failure when a carrier's reply did not echo both.
std::string RunComCarriersStep(const std::string& soapUrl, std::string& failure);

}  // namespace corvanetool
