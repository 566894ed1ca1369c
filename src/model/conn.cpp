#include "model/conn.h"

#include <atomic>

namespace model {
namespace {
std::atomic<sql::DBPtr> g_conn;
}

sql::DBPtr Conn() { return g_conn.load(); }
void SetConn(sql::DBPtr db) { g_conn.store(std::move(db)); }

}  // namespace model
