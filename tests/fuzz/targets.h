#pragma once
#include <cstddef>
#include <cstdint>

// Fuzz targets over parsers of what clients send. Each aborts on a broken invariant; the unit tests drive them
// over their seed corpora and random inputs, and with clang each is also a libFuzzer binary of its own.
namespace fuzz {

// A backup file: the in-memory and the streaming readers agree, and what reads cleanly writes and reads back
// as itself.
int BackupFileInput(const uint8_t* data, size_t size);

// A multipart/form-data body: byte 0 picks the boundary's length, byte 1 how the rest is cut into pieces. The
// parts, their data and the outcome are the same however the body arrives.
int MultipartInput(const uint8_t* data, size_t size);

// A request head and the bytes after it: byte 0 picks how the body is read. The framing depends on the head alone,
// the body reads the same however it arrives, never past its end, and a refusal stays as it was.
int FramingInput(const uint8_t* data, size_t size);

}  // namespace fuzz

// The libFuzzer binaries define FUZZ_ENTRY as the target to run.
#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::FUZZ_ENTRY(data, size); }
#endif
