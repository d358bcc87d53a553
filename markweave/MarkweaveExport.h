// Export macro of the Markweave shared library.
#pragma once

#define MARKWEAVE_API __attribute__((visibility("default")))
