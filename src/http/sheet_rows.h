#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/deflate.h"
#include "common/error.h"

// A sheet's data rows written without the workbook library: the XML the library writes for them in constant-memory
// mode, byte for byte, deflated as it grows. The library formats every cell through stdio and copies and zips each
// sheet once more at the end; a large sheet built this way, in chunks on several threads, is joined into the
// finished workbook by Workbook::SpliceRows. The XML is that of libxlsxwriter 1.1 (Debian's 1.1.4); a library whose
// XML differs fails SheetRows.SplicedSheetIsTheLibrarysOwn, which compares every part with the library's own.
namespace http {

// One chunk of a sheet's rows: a raw deflate stream flushed to a byte boundary and left open (no final block), so
// chunks can follow one another.
struct DeflatedRows {
  std::string deflated;
  uint32_t crc = 0;   // CRC-32 of the XML
  uint64_t size = 0;  // bytes of XML
  // 0-based bounds of the cells written; -1 when there were none.
  int64_t first_row = -1, last_row = -1, first_col = -1, last_col = -1;
  bool in_order = true;  // false once a cell came before or at the one written last: the chunk can't be joined
  bool deflated_whole = true;  // false once deflate failed: the stream is broken and can't be joined
};

class SheetRows {
 public:
  SheetRows();
  ~SheetRows();
  SheetRows(const SheetRows&) = delete;
  SheetRows& operator=(const SheetRows&) = delete;

  // Cells go row after row and left to right within a row, as in a constant-memory sheet of the library.
  // The same cell as PutText: repaired, cut, and none at all for an empty text.
  void Text(int64_t row, int64_t col, const std::string& text);
  // The same cell as PutNumber.
  void Number(int64_t row, int64_t col, double value);
  // Ends the chunk; the writer is spent afterwards.
  DeflatedRows Finish();

 private:
  void OpenCell(int64_t row, int64_t col);
  void Deflate(common::Deflater::FlushMode flush);

  common::Deflater deflater_{common::Deflater::Framing::kRaw};
  std::string xml_;  // not yet deflated
  DeflatedRows out_;
  int64_t row_ = -1;  // the open row element, -1 when none
  int64_t col_ = -1;  // the last cell's column in it
};

// The raw deflate stream of text, flushed to a byte boundary and, when final, ended.
DeflatedRows DeflateText(std::string_view text, bool final);

// Copies the zip archive at from to a new one at to, entry by entry without recompressing, and joins each chunk
// list into the sheet part of its name: after the rows already there, its dimension widened to cover them.
common::Status JoinRowsIntoArchive(const std::string& from, const std::string& to,
                                   const std::map<std::string, std::vector<DeflatedRows>>& rows_by_part);

}  // namespace http
