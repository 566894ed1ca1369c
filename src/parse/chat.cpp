#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/zlib.h"
#include "model/cells.h"
#include "model/chat_convert.h"
#include "model/decoded.h"
#include "parse/parsers.h"
#include "sql/orm/orm.h"

namespace parse {
namespace {
namespace orm = sql::orm;
using nlohmann::json;

// MySQL's wording for a missing table; SQLite says "no such table" and is not retried.
constexpr std::string_view kMissingTable = "doesn't exist";

bool IsMissingTable(const common::Error& e) { return e.message().find(kMissingTable) != std::string::npos; }

// The payload of 724 as pairs; a null element is an empty pair, any other non-array refuses the text.
common::Result<json> DecodePairs(std::string_view text) {
  auto top = model::decodeArray(text);
  if (!top) return top;
  for (auto& el : *top) {
    if (el.is_null()) {
      el = json::array();
    } else if (!el.is_array()) {
      return common::Fail("cannot decode " + model::kindName(el) + " as a chat pair");
    }
  }
  return top;
}

// Inserts each line unless its msg_id is already stored; a batch is never refused because one of its lines was
// captured before. Returns the lines inserted. The caller makes the batch all or nothing.
common::Result<int64_t> InsertNewChatMessages(sql::Executor& ex, const std::vector<model::ChatMessage>& msgs) {
  const orm::Table& t = model::ChatMessage::Descriptor();
  std::vector<const orm::Column*> cols;
  std::string names;
  for (const auto& c : t.columns()) {
    if (c.primary) continue;  // the row id comes from the database
    cols.push_back(&c);
    names += (names.empty() ? "" : ", ") + sql::QuoteIdent(c.name);
  }
  // MySQL counts a duplicate under ON DUPLICATE KEY UPDATE as a changed row (found rows), so the
  // count of new lines needs INSERT IGNORE there; every column is unbounded text or a 64-bit integer,
  // so IGNORE has nothing else to hide.
  const std::string values = " (" + names + ") VALUES (" + sql::Placeholders(cols.size()) + ")";
  const std::string sql = ex.IsSQLite() ? "INSERT INTO " + sql::QuoteIdent(t.name()) + values + " ON CONFLICT (" +
                                              sql::QuoteIdent("msg_id") + ") DO NOTHING"
                                        : "INSERT IGNORE INTO " + sql::QuoteIdent(t.name()) + values;
  int64_t inserted = 0;
  for (const auto& m : msgs) {
    std::vector<sql::Value> args;
    args.reserve(cols.size());
    for (const auto* c : cols) args.push_back(c->get(&m));
    auto n = ex.Exec(sql, args);
    if (!n) return common::Fail(n.error());
    inserted += *n;
  }
  return inserted;
}

// The batch on its own, in one transaction of the handle.
common::Result<int64_t> InsertChatBatch(sql::DB& db, const std::vector<model::ChatMessage>& msgs) {
  int64_t inserted = 0;
  auto st = db.Transaction([&](sql::Executor& tx) -> common::Status {
    auto n = InsertNewChatMessages(tx, msgs);
    if (!n) return common::Fail(n.error());
    inserted = *n;
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return inserted;
}

// Tells how the batch was stored, creating a missing table and saving the batch again where the engine says so.
void TellChatSaved(common::Result<int64_t> inserted, const std::vector<model::ChatMessage>& kept, sql::DB* db) {
  if (!inserted && db && IsMissingTable(inserted.error())) {
    LOGF("[724] 聊天消息表不存在，尝试自动迁移...");
    if (auto mig = orm::Migrate<model::ChatMessage>(*db); !mig) {
      LOGF("[724] 自动迁移失败: {}", mig.error().message());
      return;
    }
    inserted = InsertChatBatch(*db, kept);
    if (!inserted) {
      LOGF("[724] 迁移后保存仍失败: {}", inserted.error().message());
      return;
    }
  }
  if (!inserted) {
    LOGF("[724] 保存聊天消息失败: {}", inserted.error().message());
    return;
  }
  LOGF("[724] 共处理 {} 条聊天消息，保存 {} 条", kept.size(), *inserted);
}

// Tells how the row was stored, creating a missing table and saving the row again where the engine says so.
void TellManifestoSaved(common::Status st, model::Manifesto& m, sql::DB* db) {
  constexpr int64_t kOneRow = 1;
  if (!st && db && IsMissingTable(st.error())) {
    LOGF("[3788] 檄文表不存在，尝试自动迁移...");
    if (auto mig = orm::Migrate<model::Manifesto>(*db); !mig) {
      LOGF("[3788] 自动迁移失败: {}", mig.error().message());
      return;
    }
    m.ID = 0;
    st = orm::Insert(*db, m);
    if (!st) {
      LOGF("[3788] 迁移后保存仍失败: {}", st.error().message());
      return;
    }
  }
  if (!st) {
    LOGF("[3788] 保存檄文失败: {}", st.error().message());
    return;
  }
  LOGF("[3788] 保存檄文: 标题={}, 同盟={}, 势力={}, 影响={}行", m.Title, m.AllianceName, m.Faction, kOneRow);
}

}  // namespace

void parseChatMessage(const std::string& data, const sql::DBPtr& db) {
  LOGF("[724] 收到同盟聊天消息");
  if (!db) return;
  std::string decoded = common::parseZlibData(std::string_view(data));
  if (decoded.empty()) {
    LOGF("[724] 解压数据为空");
    return;
  }
  auto pairs = DecodePairs(decoded);
  if (!pairs) {
    LOGF("[724] 解析JSON失败: {}", pairs.error().message());
    return;
  }
  std::vector<model::ChatMessage> kept;
  for (const auto& pair : *pairs) {
    if (pair.size() < 2 || !model::isNumber(pair[0]) || !pair[1].is_array()) continue;
    auto msg = model::ToChatMessage(model::toInt64(pair[0]), pair[1]);
    if (!msg.Content.empty() || msg.PlayerId != 0) kept.push_back(std::move(msg));
  }
  if (kept.empty()) {
    LOGF("[724] 无有效聊天消息");
    return;
  }
  // Handed to the database's writer, so that the batch shares a group's commit instead of a commit (and a disk
  // sync) of its own; the outcome is told once that commit has ended.
  struct Frame {
    std::vector<model::ChatMessage> kept;
    int64_t inserted = 0;
    bool ran = false;
  };
  auto frame = std::make_shared<Frame>(Frame{std::move(kept), 0, false});
  const std::weak_ptr<sql::DB> handle = db;
  const size_t bytes = decoded.size() + frame->kept.size() * sizeof(model::ChatMessage);
  db->HandOff({.run =
                   [frame](sql::Executor& tx) -> common::Status {
                     frame->ran = true;
                     auto n = InsertNewChatMessages(tx, frame->kept);
                     if (!n) return common::Fail(n.error());
                     frame->inserted = *n;
                     return common::Ok();
                   },
               .done =
                   [frame, handle](const common::Status& handed) {
                     auto own = handle.lock();
                     common::Result<int64_t> inserted = frame->inserted;
                     if (!handed) inserted = common::Fail(handed.error());
                     // No write turn came: saved on its own, as the batch would have been.
                     if (!frame->ran && own) inserted = InsertChatBatch(*own, frame->kept);
                     TellChatSaved(std::move(inserted), frame->kept, own.get());
                   },
               .bytes = bytes});
}

void parseManifesto(const std::string& data, const sql::DBPtr& db) {
  LOGF("[3788] 收到檄文消息");
  if (!db) return;
  std::string decoded = common::parseZlibData(std::string_view(data));
  if (decoded.empty()) {
    LOGF("[3788] 解压数据为空");
    return;
  }
  auto cells = model::decodeArray(decoded);
  if (!cells) {
    LOGF("[3788] 解析JSON失败: {}", cells.error().message());
    return;
  }
  model::Manifesto m = model::ToManifesto(*cells);
  if (m.Title.empty() && m.Content.empty()) {
    LOGF("[3788] 檄文数据为空，跳过");
    return;
  }
  // Handed to the database's writer, so that the row shares a group's commit instead of a commit (and a disk sync)
  // of its own; the outcome is told once that commit has ended.
  struct Frame {
    model::Manifesto m;
    bool ran = false;
  };
  auto frame = std::make_shared<Frame>(Frame{std::move(m), false});
  const std::weak_ptr<sql::DB> handle = db;
  const size_t bytes = decoded.size() + sizeof(model::Manifesto);
  db->HandOff({.run =
                   [frame](sql::Executor& tx) {
                     frame->ran = true;
                     frame->m.ID = 0;  // a group run again inserts afresh
                     return orm::Insert(tx, frame->m);
                   },
               .done =
                   [frame, handle](const common::Status& handed) {
                     auto own = handle.lock();
                     common::Status st = handed;
                     // No write turn came: saved on its own, as the row would have been.
                     if (!frame->ran && own) st = orm::Insert(*own, frame->m);
                     TellManifestoSaved(std::move(st), frame->m, own.get());
                   },
               .bytes = bytes});
}

}  // namespace parse
