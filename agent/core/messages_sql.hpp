#pragma once
// The SQL of one server-messages database file: the table `messages`, one
// synchronous operation per kind of access, and the filtered, keyset-paged
// SELECTs of the notification loads, kept prepared in a cache of the 64 most
// recently used texts.
//
// Built, used and destroyed on one thread (the database's worker), which it
// gives a file scope of its path for its whole life: the file and its journal
// are opened only through checked descriptors (agent/base/sqlite/file_scope.hpp).
// No lock. Every failure is a qe::sqlite::sqlite_error_t and reaches the
// caller.

#include <boost/optional.hpp>
#include <cstdint>
#include <google/protobuf/repeated_field.h>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/base/sqlite/file_scope.hpp"
#include "agent/base/sqlite/sqlite.hpp"
#include "schemas/qeagent_client_ipc.pb.h"

class qe_server_messages_sql_t {
public:
    using strings_t = google::protobuf::RepeatedPtrField<std::string>;
    using notifications_t = google::protobuf::RepeatedPtrField<qe::Notification>;
    using sortings_t = google::protobuf::RepeatedPtrField<qe::NotificationSorting>;

    // A value bound to a built SELECT, in parameter order.
    using value_t = std::variant<std::int64_t, std::string>;
    struct built_select_t {
        std::string sql;
        std::vector<value_t> values;
    };

    static constexpr const char* create_table_text =
        "CREATE TABLE IF NOT EXISTS messages ( uuid               TEXT PRIMARY KEY, server             TEXT, "
        "subject            TEXT, body               TEXT, type               INTEGER, timestamp          INTEGER, "
        "station_id         TEXT, station_name       TEXT, station_ip         TEXT, is_read            INTEGER);";
    static constexpr std::size_t cache_capacity = 64;

    // Opens (creating) the file, creates the table and prepares every fixed
    // statement.
    explicit qe_server_messages_sql_t(const std::string& path);
    ~qe_server_messages_sql_t();
    qe_server_messages_sql_t(const qe_server_messages_sql_t&) = delete;
    qe_server_messages_sql_t& operator=(const qe_server_messages_sql_t&) = delete;

    void begin();
    void commit();
    void rollback();

    // A notification whose uuid is stored already is left out silently: the
    // server may send one twice. Whether the row was written.
    bool insert(const qe::Notification& notification);
    void remove(const std::string& uuid);
    void mark_as_read(const std::string& uuid);
    // Deletes every row and compacts the file.
    void remove_all();
    void mark_as_read_all();
    // Rows whose timestamp is below `cutoff`.
    void remove_before(std::uint64_t cutoff);
    strings_t load_uuids_before(std::uint64_t cutoff);

    strings_t load_servers();
    strings_t load_stations();
    strings_t load_unread_uuids();

    // The rows `filter` selects, ordered by the sort keys and then the uuid,
    // starting after `after` in that order; at most `limit` rows (0: all).
    notifications_t load_notifications(const qe::NotificationFilter& filter, std::uint64_t limit,
                                       const sortings_t& sorting, const boost::optional<qe::Notification>& after);
    strings_t load_notification_uuids(const qe::NotificationFilter& filter);

    // The SELECT text and its bound values. `sorting` null: no ORDER BY and no
    // keyset condition (the uuid loads); `after` is used only with `sorting`.
    static built_select_t build_select(const char* columns, const qe::NotificationFilter& filter, std::uint64_t limit,
                                       const sortings_t* sorting, const qe::Notification* after);

    // The texts of the cached SELECTs, most recently used first.
    std::vector<std::string> cached_texts() const;

private:
    using update_t = qe::sqlite::update_statement_t;
    using select_t = qe::sqlite::select_statement_t;

    struct cached_t {
        std::unique_ptr<select_t> statement;
        std::list<std::string>::iterator position;
    };

    void run(update_t& statement);
    void run(update_t& statement, std::int64_t value);
    void run(update_t& statement, const std::string& value);
    strings_t first_column(select_t& statement);
    select_t& cached_select(const std::string& sql);
    static void bind_values(select_t& select, const std::vector<value_t>& values);

    // Declared first: the scope outlives the connection, which is closed
    // after every statement is finalized.
    qe::sqlite::file_scope_t scope_;
    qe::sqlite::connection_t connection_;
    bool prepared_ = false;
    std::list<std::string> cache_order_;
    std::map<std::string, cached_t> cache_;
    update_t begin_{connection_};
    update_t commit_{connection_};
    update_t rollback_{connection_};
    update_t foreign_keys_{connection_};
    update_t create_table_{connection_};
    select_t select_servers_{connection_};
    select_t select_stations_{connection_};
    select_t select_unread_{connection_};
    select_t select_before_{connection_};
    update_t insert_{connection_};
    update_t delete_one_{connection_};
    update_t mark_one_{connection_};
    update_t delete_all_{connection_};
    update_t mark_all_{connection_};
    update_t delete_before_{connection_};
    update_t vacuum_{connection_};
};
