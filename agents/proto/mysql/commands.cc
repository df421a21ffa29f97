/*
 * Maps each command byte to its fixed "protocol com_..." text and the query id of that text. Both
 * lookups index kTexts by the enum's numeric value, and any value of 32 or more yields "invalid"
 * or 0. The ids are hashed once with QueryIdOf on first use and kept in a function-local static,
 * whose initialisation C++ runs exactly once even across threads.
 */
#include "agents/proto/mysql/commands.h"

#include <array>

#include "agents/proto/mysql/query_id.h"

namespace zq::agents::proto::mysql {

namespace {

// The position of each text must equal its command byte, 0 through 31. Inserting or reordering a
// text would shift the text and id of every command after it.
constexpr std::array<std::string_view, 32> kTexts = {
    "protocol com_sleep", "protocol com_quit", "protocol com_init_db",
    "protocol com_query", "protocol com_field_list", "protocol com_create_db",
    "protocol com_drop_db", "protocol com_refresh", "protocol com_shutdown",
    "protocol com_statistics", "protocol com_process_info", "protocol com_connect",
    "protocol com_process_kill", "protocol com_debug", "protocol com_ping",
    "protocol com_time", "protocol com_delayed_insert", "protocol com_change_user",
    "protocol com_binlog_dump", "protocol com_table_dump", "protocol com_connect_out",
    "protocol com_register_slave", "protocol com_stmt_prepare", "protocol com_stmt_execute",
    "protocol com_stmt_send_long_data", "protocol com_stmt_close", "protocol com_stmt_reset",
    "protocol com_set_option", "protocol com_stmt_fetch", "protocol com_daemon",
    "protocol com_binlog_dump_gtid", "protocol com_reset_connection",
};

// The table is built on the first call and reused afterwards, so each text is hashed only once.
const std::array<uint64_t, 32>& Ids() {
  static const std::array<uint64_t, 32> ids = [] {
    std::array<uint64_t, 32> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = QueryIdOf(kTexts[i]);
    return a;
  }();
  return ids;
}

}  // namespace

std::string_view CommandText(MySQLProtocolCommand c) {
  auto i = static_cast<size_t>(c);
  return i < kTexts.size() ? kTexts[i] : std::string_view("invalid");
}

uint64_t CommandQueryID(MySQLProtocolCommand c) {
  auto i = static_cast<size_t>(c);
  return i < kTexts.size() ? Ids()[i] : 0;
}

}  // namespace zq::agents::proto::mysql
