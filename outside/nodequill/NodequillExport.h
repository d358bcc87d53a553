// Export macro of the Nodequill shared library.
#pragma once

#define NODEQUILL_API __attribute__((visibility("default")))
