#include "model/conn.h"

#include <atomic>

namespace model {
namespace {
std::atomic<database::DBPtr> g_conn;
}

database::DBPtr Conn() { return g_conn.load(); }
void SetConn(database::DBPtr db) { g_conn.store(std::move(db)); }

}  // namespace model
