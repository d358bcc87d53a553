// Export macro of the Treeloom shared library.
#pragma once

#define TREELOOM_API __attribute__((visibility("default")))
