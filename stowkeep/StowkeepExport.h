// Export macro of the Stowkeep shared library.
#pragma once

#define STOWKEEP_API __attribute__((visibility("default")))
