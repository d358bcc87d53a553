// The demo step over the COM carriers: one SOAP post each through kinds 6 and 1.
#include "ComDemoStep.h"

#include "transport/Transport.h"

namespace corvanetool {

// Sends the same envelope through kind 6 and then kind 1, gathering one detail per carrier.
std::string RunComCarriersStep(const std::string& soapUrl, std::string& failure) {
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Order>7</Order>"
      "</soap:Body></soap:Envelope>";
  std::string details;
  for (const int kind : {6, 1}) {
    const char* name = kind == 6 ? "WinHttp object" : "SOAP connector";
    // A carrier that cannot be made leaves the reply empty, so it counts as not echoed.
    Transport* transport = MakeTransport(kind, nullptr, nullptr, 0, nullptr);
    std::string reply;
    if (transport != nullptr) {
      transport->AddHeader("SOAPAction", "urn:corvane:order");
      transport->AddHeader("Content-Type", "text/xml; charset=utf-8");
      // length carries the request size in and the reply size out.
      unsigned long length = envelope.size();
      const char* text =
          transport->Send(soapUrl.c_str(), "POST", envelope.data(), &length, nullptr);
      if (text != nullptr) reply.assign(text, length);
      DestroyTransport(transport);
    }
    // The reply must contain both the SOAPAction value and the escaped request payload.
    const bool echoed = reply.find("urn:corvane:order") != std::string::npos &&
                        reply.find("&lt;Order&gt;7&lt;/Order&gt;") != std::string::npos;
    // Only the first carrier's failure is kept.
    if (!echoed && failure.empty())
      failure = std::string(name) + ": the reply did not echo the request";
    details += (details.empty() ? "" : ", ") + std::string(name) + " " +
               std::to_string(reply.size()) + " bytes";
  }
  return details + " echoed";
}

}  // namespace corvanetool
