// How a shared library marks what it exports and what it imports from another: on Windows the
// DLL's export table and the importer's __imp_ references; elsewhere default visibility, which a
// library built with hidden visibility (or a version script) keeps as its only public symbols.
// The one place that tells the two apart; each library names its own pair from these.
#pragma once

#if defined(_WIN32)
#define SG_DLL_EXPORT __declspec(dllexport)
#define SG_DLL_IMPORT __declspec(dllimport)
#else
#define SG_DLL_EXPORT __attribute__((visibility("default")))
#define SG_DLL_IMPORT __attribute__((visibility("default")))
#endif
