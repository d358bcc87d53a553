// Export macro of the Lineholt shared library.
#pragma once

#define LINEHOLT_API __attribute__((visibility("default")))
