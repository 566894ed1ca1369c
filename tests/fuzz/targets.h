#pragma once
#include <cstddef>
#include <cstdint>

// Fuzz targets over parsers of uploads. Each aborts on a broken invariant; the unit tests drive them over their
// seed corpora and random inputs, and with clang each is also a libFuzzer binary of its own.
namespace fuzz {

// A backup file: the in-memory and the streaming readers agree, and what reads cleanly writes and reads back
// as itself.
int BackupFileInput(const uint8_t* data, size_t size);

// A multipart/form-data body: byte 0 picks the boundary's length, byte 1 how the rest is cut into pieces. The
// parts, their data and the outcome are the same however the body arrives.
int MultipartInput(const uint8_t* data, size_t size);

}  // namespace fuzz

// The libFuzzer binaries define FUZZ_ENTRY as the target to run.
#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::FUZZ_ENTRY(data, size); }
#endif
