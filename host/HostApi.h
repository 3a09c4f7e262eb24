// Export marker of the host libraries.
#pragma once

#if defined(_WIN32)
#if defined(QVT_HOST_BUILD)
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#else
#define HOST_API __attribute__((visibility("default")))
#endif
