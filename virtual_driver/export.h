// Marks the functions that the driver library exports.
#pragma once

#if defined(_WIN32)
#define TRELIX_EXPORT extern "C" __declspec(dllexport)
#else
#define TRELIX_EXPORT extern "C" __attribute__((visibility("default")))
#endif
