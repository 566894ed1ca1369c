#pragma once
#include <xlsxwriter.h>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/router.h"
#include "http/sheet_rows.h"

// xlsx downloads: a workbook of libxlsxwriter in a private temporary file, the common sheet forms (cleaned
// sheet names, a styled header row, column widths) and the attachment reply.
namespace http {

inline constexpr const char* kXlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// Rows of one sheet, the header row included.
inline constexpr int64_t kSheetMaxRows = LXW_ROW_MAX;
// Characters of one cell, counted as the format counts them (UTF-16 units).
inline constexpr size_t kCellMaxChars = 32767;
inline constexpr uint32_t kHeaderFill = 0xD9EAF7;

// Start-up: removes the temporary folders that workbook exports of this service left behind when their process
// was killed midway (in TMPDIR, else /tmp): those whose lock it can take; a folder whose exporter still runs, in
// whatever pid namespace, stays. Returns how many went.
size_t RemoveStaleWorkbookFolders();

class Workbook {
 public:
  // Sheets written strictly row by row can use constant memory: each finished row goes to disk.
  static common::Result<std::unique_ptr<Workbook>> Create(bool constant_memory);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Whether the library would take this as the name of a new sheet (the format's rules, not in use yet).
  bool CanName(const std::string& name) const;
  // Adds a sheet; null when the library refuses the name.
  lxw_worksheet* AddSheet(const std::string& name);
  // The sheet of that name; null when there is none.
  lxw_worksheet* Sheet(const std::string& name) const;
  const std::vector<std::string>& SheetNames() const { return names_; }
  // Bold, a solid fill of that colour, centred both ways; one format per colour and workbook.
  lxw_format* HeaderFormat(uint32_t fill_rgb);

  // Rows built apart for that sheet (see SheetRows), joined after the rows the library wrote there when the
  // workbook is closed: the chunks in row order, every row below the library's own. False without such a sheet.
  bool SpliceRows(const std::string& sheet, std::vector<DeflatedRows> chunks);
  // The same for rows still being written, joined after any given whole: they are waited for once the library has
  // closed the workbook, so the two are written side by side. The chunks are taken (left empty) only when it returns
  // true.
  bool SpliceRowsWhenWritten(const std::string& sheet, std::vector<std::future<DeflatedRows>>& chunks);

  // Closes the workbook and reads the file back; its files are gone afterwards, whatever happened.
  common::Result<std::string> Bytes();

 private:
  Workbook(std::string dir, int lock_fd);
  common::Result<std::string> Assemble();
  // Puts the spliced rows in: the joined archive takes the place of the library's.
  common::Status JoinSplicedRows();
  void RemoveFiles();
  std::string dir_;   // this workbook's own folder; the library may keep the pointer until the workbook is closed
  std::string path_;  // the archive in it
  int lock_fd_ = -1;  // the folder, locked while it is this workbook's
  lxw_workbook* wb_ = nullptr;
  std::vector<std::string> names_;
  std::map<uint32_t, lxw_format*> header_formats_;
  // The sheet's part in the archive, as the library names it; empty when there is no such sheet.
  std::string PartOf(const std::string& sheet) const;
  std::map<std::string, std::vector<DeflatedRows>> splices_;  // by the sheet's part in the archive
  // By part, in order; waited for before the workbook is gone, as they may read what its caller holds.
  std::vector<std::pair<std::string, std::vector<std::future<DeflatedRows>>>> pending_;
  // Waits for the pending rows and moves them to the splices; an error when one of them failed to be written.
  common::Status TakePending();
};

// A text cell; invalid UTF-8 is repaired, control characters XML can't carry (NUL included) are written as the
// format's _xHHHH_ escape, which readers turn back into the character, the non-characters U+FFFE and U+FFFF become
// U+FFFD (a reader refuses the whole file over one of them), and a text over kCellMaxChars is cut, ending in "…" so
// the cut shows.
void PutText(lxw_worksheet* ws, int64_t row, int64_t col, const std::string& text);
void PutNumber(lxw_worksheet* ws, int64_t row, int64_t col, double value);
// A whole number as a numeric cell; as text beyond 2^53, where a number cell would change its digits.
void PutInteger(lxw_worksheet* ws, int64_t row, int64_t col, int64_t value);
// The text as it goes into a cell (see PutText).
std::string CellText(std::string_view text);

// The cleaned sheet name: characters XML can't carry as in a cell, trimmed, ":" "\" "/" "?" "*" as "_", "[" as "(",
// "]" as ")", at most 31 characters.
std::string CleanSheetName(std::string_view name);
// Picks and adds the sheet to write into: the cleaned preferred name, else the cleaned fallback, else "Sheet";
// when the library refuses it, the cleaned fallback or "Sheet" + Unix time mod 1000; else the first sheet, or
// the default "Sheet1" of an empty workbook. Names are final before the sheet exists (the library can't rename).
std::string ensureExcelSheet(Workbook& f, std::string_view preferred, std::string_view fallback);
// Headers into row 1 from column A, row 1 styled with the header format of that fill.
void writeStyledHeaderRow(Workbook& f, const std::string& sheet, const std::vector<std::string>& headers,
                          uint32_t fill_rgb);
inline void writeExcelHeaderRow(Workbook& f, const std::string& sheet, const std::vector<std::string>& headers) {
  writeStyledHeaderRow(f, sheet, headers, kHeaderFill);
}
// Width i for column i+1; columns past the format's last are skipped.
void setExcelColWidths(Workbook& f, const std::string& sheet, const std::vector<double>& widths);

// The file name as one URL path segment (RFC 3986): letters, digits and - _ . ~ $ & + : = @ stay.
std::string PercentEncodeSegment(std::string_view name);
// Answers 200 with the workbook as a download: the ASCII file name and the UTF-8 one.
void writeExcelAttachment(Context& c, std::string_view filename, std::string payload);

}  // namespace http
