#include "agent/core/messages_sql.hpp"

#include <sqlite3.h>

namespace {

using qe::NotificationSorting;
using qe::sqlite::statement_use_t;
using value_t = qe_server_messages_sql_t::value_t;

// A sort key's column, with its trailing blank, and its value in a notification.
struct sort_key_t {
    const char* column;
    value_t (*value)(const qe::Notification&);
};

std::int64_t as_int64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Only these texts ever reach the SQL: the field comes through a closed
// switch, never from the request's text.
sort_key_t sort_key(NotificationSorting::Field field)
{
    using N = const qe::Notification&;
    switch (field) {
    case NotificationSorting::SORT_SERVER:
        return {"server ", [](N n) -> value_t { return n.server(); }};
    case NotificationSorting::SORT_SUBJECT:
        return {"subject ", [](N n) -> value_t { return n.subject(); }};
    case NotificationSorting::SORT_BODY:
        return {"body ", [](N n) -> value_t { return n.body(); }};
    case NotificationSorting::SORT_TYPE:
        return {"type ", [](N n) -> value_t { return std::int64_t{n.type()}; }};
    case NotificationSorting::SORT_TIMESTAMP:
        return {"timestamp ", [](N n) -> value_t { return as_int64(n.timestamp()); }};
    case NotificationSorting::SORT_STATION_ID:
        return {"station_id ", [](N n) -> value_t { return n.station_id(); }};
    case NotificationSorting::SORT_STATION_NAME:
        return {"station_name ", [](N n) -> value_t { return n.station_name(); }};
    case NotificationSorting::SORT_STATION_IP:
        return {"station_ip ", [](N n) -> value_t { return n.station_ip(); }};
    case NotificationSorting::SORT_IS_READ:
        return {"is_read ", [](N n) -> value_t { return std::int64_t{n.is_read()}; }};
    }
    throw qe::sqlite::sqlite_error_t("Cannot prepare statement: unknown sort field " + std::to_string(field),
                                     SQLITE_MISUSE);
}

// Writes "WHERE " before the first condition and "AND " before the others.
class conditions_t {
public:
    explicit conditions_t(std::string& sql) : sql_(sql) {}
    std::string& next()
    {
        sql_ += first_ ? "WHERE " : "AND ";
        first_ = false;
        return sql_;
    }

private:
    std::string& sql_;
    bool first_ = true;
};

template <typename Values, typename Bind>
void in_list(conditions_t& conditions, const char* opening, const Values& values, Bind bind)
{
    if (values.empty())
        return;
    std::string& sql = conditions.next();
    sql += opening;
    for (int i = 1; i < values.size(); ++i)
        sql += ", ?";
    sql += ") ";
    for (const auto& value : values)
        bind(value);
}

qe::Notification notification_row(const qe::sqlite::select_statement_t& row)
{
    qe::Notification n;
    n.set_uuid(row.column_text(0));
    n.set_server(row.column_text(1));
    n.set_subject(row.column_text(2));
    n.set_body(row.column_text(3));
    // The store writes known types only; a file changed behind its back must
    // not hand out a value the enum does not have.
    const auto type = row.column_int64(4);
    n.set_type(qe::NotificationType_IsValid(static_cast<int>(type)) && type == static_cast<int>(type)
                   ? static_cast<qe::NotificationType>(type)
                   : qe::QE_ALERT_TYPE_NONE);
    n.set_timestamp(static_cast<std::uint64_t>(row.column_int64(5)));
    n.set_station_id(row.column_text(6));
    n.set_station_name(row.column_text(7));
    n.set_station_ip(row.column_text(8));
    n.set_is_read(row.column_int64(9) != 0);
    return n;
}

}  // namespace

qe_server_messages_sql_t::qe_server_messages_sql_t(const std::string& path) : scope_(path)
{
    connection_.open(path);
    begin_.prepare("BEGIN TRANSACTION;");
    commit_.prepare("COMMIT TRANSACTION;");
    rollback_.prepare("ROLLBACK TRANSACTION;");
    foreign_keys_.prepare("PRAGMA foreign_keys = ON;");
    create_table_.prepare(create_table_text);
    run(create_table_);
    run(foreign_keys_);
    select_servers_.prepare("SELECT DISTINCT server FROM messages;");
    select_stations_.prepare("SELECT DISTINCT station_name FROM messages;");
    select_unread_.prepare("SELECT uuid FROM messages WHERE is_read = 0;");
    select_before_.prepare("SELECT uuid FROM messages WHERE timestamp < ?;");
    insert_.prepare("INSERT OR IGNORE INTO messages (uuid, server, subject, body, type, timestamp, station_id, "
                    "station_name, station_ip, is_read) VALUES   (   ?,      ?,       ?,    ?,    ?,         ?,  "
                    "        ?,            ?,          ?,       ?);");
    delete_one_.prepare("DELETE FROM messages WHERE uuid = ?;");
    mark_one_.prepare("UPDATE messages SET is_read = 1 WHERE uuid = ?;");
    delete_all_.prepare("DELETE FROM messages;");
    mark_all_.prepare("UPDATE messages SET is_read = 1;");
    delete_before_.prepare("DELETE FROM messages WHERE timestamp < ?;");
    vacuum_.prepare("VACUUM;");
    prepared_ = true;
}

qe_server_messages_sql_t::~qe_server_messages_sql_t() = default;

void qe_server_messages_sql_t::run(update_t& statement)
{
    statement_use_t use(statement);
    statement.execute();
}

void qe_server_messages_sql_t::run(update_t& statement, std::int64_t value)
{
    statement_use_t use(statement);
    statement.bind_int64(1, value);
    statement.execute();
}

void qe_server_messages_sql_t::run(update_t& statement, const std::string& value)
{
    statement_use_t use(statement);
    statement.bind_text(1, value);
    statement.execute();
}

qe_server_messages_sql_t::strings_t qe_server_messages_sql_t::first_column(select_t& statement)
{
    strings_t out;
    while (!statement.next())
        out.Add(statement.column_text(0));
    return out;
}

void qe_server_messages_sql_t::begin() { run(begin_); }
void qe_server_messages_sql_t::commit() { run(commit_); }
void qe_server_messages_sql_t::rollback() { run(rollback_); }

bool qe_server_messages_sql_t::insert(const qe::Notification& n)
{
    statement_use_t use(insert_);
    insert_.bind_text(1, n.uuid());
    insert_.bind_text(2, n.server());
    insert_.bind_text(3, n.subject());
    insert_.bind_text(4, n.body());
    insert_.bind_int64(5, n.type());
    insert_.bind_int64(6, as_int64(n.timestamp()));
    insert_.bind_text(7, n.station_id());
    insert_.bind_text(8, n.station_name());
    insert_.bind_text(9, n.station_ip());
    insert_.bind_int64(10, n.is_read() ? 1 : 0);
    insert_.execute();
    return sqlite3_changes(connection_.handle()) > 0;
}

void qe_server_messages_sql_t::remove(const std::string& uuid) { run(delete_one_, uuid); }
void qe_server_messages_sql_t::mark_as_read(const std::string& uuid) { run(mark_one_, uuid); }

void qe_server_messages_sql_t::remove_all()
{
    run(delete_all_);
    run(vacuum_);
}

void qe_server_messages_sql_t::mark_as_read_all() { run(mark_all_); }

void qe_server_messages_sql_t::remove_before(std::uint64_t cutoff) { run(delete_before_, as_int64(cutoff)); }

qe_server_messages_sql_t::strings_t qe_server_messages_sql_t::load_uuids_before(std::uint64_t cutoff)
{
    statement_use_t use(select_before_);
    select_before_.bind_int64(1, as_int64(cutoff));
    return first_column(select_before_);
}

qe_server_messages_sql_t::strings_t qe_server_messages_sql_t::load_servers()
{
    statement_use_t use(select_servers_);
    return first_column(select_servers_);
}

qe_server_messages_sql_t::strings_t qe_server_messages_sql_t::load_stations()
{
    statement_use_t use(select_stations_);
    return first_column(select_stations_);
}

qe_server_messages_sql_t::strings_t qe_server_messages_sql_t::load_unread_uuids()
{
    statement_use_t use(select_unread_);
    return first_column(select_unread_);
}

qe_server_messages_sql_t::built_select_t
qe_server_messages_sql_t::build_select(const char* columns, const qe::NotificationFilter& filter, std::uint64_t limit,
                                       const sortings_t* sorting, const qe::Notification* after)
{
    built_select_t built;
    std::string& sql = built.sql;
    auto& values = built.values;
    sql = std::string("SELECT ") + columns + " FROM messages ";
    conditions_t conditions(sql);

    in_list(conditions, "server in (?", filter.servers(), [&](const std::string& v) { values.emplace_back(v); });
    in_list(conditions, "station_name in (?", filter.stations(), [&](const std::string& v) { values.emplace_back(v); });
    in_list(conditions, "type in (?", filter.types(), [&](int v) { values.emplace_back(std::int64_t{v}); });
    if (filter.has_from_timestamp())
        conditions.next() += "timestamp >= " + std::to_string(filter.from_timestamp()) + " ";
    if (filter.has_to_timestamp())
        conditions.next() += "timestamp <= " + std::to_string(filter.to_timestamp()) + " ";

    if (after && sorting) {
        // Rows after `after` in the order (key 0, ..., key n-1, uuid): for
        // each key i, equal on the keys before it and beyond on key i; or
        // equal on all keys and a larger uuid.
        std::string& keyset = conditions.next();
        keyset += "( ";
        std::string equal_chain;
        for (int i = 0; i < sorting->size(); ++i) {
            const auto& key = (*sorting)[i];
            const char* column = sort_key(key.field()).column;
            if (i > 0)
                keyset += "OR ";
            keyset += "( " + equal_chain + column +
                      (key.order() == NotificationSorting::SORT_DESCENDING ? "< ? " : "> ? ") + ") ";
            equal_chain += std::string(column) + "= ? AND ";
            for (int j = 0; j <= i; ++j)
                values.push_back(sort_key((*sorting)[j].field()).value(*after));
        }
        if (!sorting->empty())
            keyset += "OR ";
        keyset += "( " + equal_chain + "uuid > ? )) ";
        for (const auto& key : *sorting)
            values.push_back(sort_key(key.field()).value(*after));
        values.emplace_back(after->uuid());
    }

    if (sorting) {
        sql += "ORDER BY ";
        for (int i = 0; i < sorting->size(); ++i) {
            const auto& key = (*sorting)[i];
            if (i > 0)
                sql += ", ";
            sql += sort_key(key.field()).column;
            sql += key.order() == NotificationSorting::SORT_DESCENDING ? "DESC " : "ASC ";
        }
        if (!sorting->empty())
            sql += ", ";
        sql += "uuid ASC ";
    }
    if (limit != 0)
        sql += "LIMIT " + std::to_string(limit) + " ";
    sql += ";";
    return built;
}

qe_server_messages_sql_t::select_t& qe_server_messages_sql_t::cached_select(const std::string& sql)
{
    if (auto found = cache_.find(sql); found != cache_.end()) {
        cache_order_.splice(cache_order_.begin(), cache_order_, found->second.position);
        return *found->second.statement;
    }
    if (cache_.size() >= cache_capacity) {
        cache_.erase(cache_order_.back());
        cache_order_.pop_back();
    }
    cache_order_.push_front(sql);
    auto entry = cache_.emplace(sql, cached_t{std::make_unique<select_t>(connection_), cache_order_.begin()}).first;
    try {
        entry->second.statement->prepare(sql);
    } catch (...) {
        cache_.erase(entry);
        cache_order_.pop_front();
        throw;
    }
    return *entry->second.statement;
}

void qe_server_messages_sql_t::bind_values(select_t& select, const std::vector<value_t>& values)
{
    int index = 1;
    for (const auto& value : values) {
        if (const auto* number = std::get_if<std::int64_t>(&value))
            select.bind_int64(index++, *number);
        else
            select.bind_text(index++, std::get<std::string>(value));
    }
}

qe_server_messages_sql_t::notifications_t
qe_server_messages_sql_t::load_notifications(const qe::NotificationFilter& filter, std::uint64_t limit,
                                             const sortings_t& sorting, const boost::optional<qe::Notification>& after)
{
    const auto built = build_select("*", filter, limit, &sorting, after ? &*after : nullptr);
    select_t& select = cached_select(built.sql);
    statement_use_t use(select);
    bind_values(select, built.values);
    notifications_t out;
    while (!select.next())
        *out.Add() = notification_row(select);
    return out;
}

qe_server_messages_sql_t::strings_t
qe_server_messages_sql_t::load_notification_uuids(const qe::NotificationFilter& filter)
{
    const auto built = build_select("uuid", filter, 0, nullptr, nullptr);
    select_t& select = cached_select(built.sql);
    statement_use_t use(select);
    bind_values(select, built.values);
    return first_column(select);
}

std::vector<std::string> qe_server_messages_sql_t::cached_texts() const
{
    return {cache_order_.begin(), cache_order_.end()};
}
