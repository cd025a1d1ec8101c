#include "agent/core/msg_queue.hpp"

#include "agent/cache/manager.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/queue_archive.hpp"
#include "agent/core/server_connection.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/intrusive_ptr_serialization.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "network/layers/transformation_layer.hpp"
#include "proto/a2s/report_commands.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/time/timestamp.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/unicode/utf8.hpp"

#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/string.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

namespace commands = network::proto::a2s::commands;

namespace {

constexpr const char* deprecated_name = "queue";

}  // namespace

namespace {

// The commands made while a queue text is read on this thread: the archive
// keeps no hold of an element whose fields break off, so the reader frees it.
thread_local std::vector<cmd_t*>* commands_being_read = nullptr;

}  // namespace

cmd_t::cmd_t() : timestamp(runtime::timestamp_t::now().to_digits())
{
    if (commands_being_read)
        commands_being_read->push_back(this);
}

template <class Archive>
void begin_cmd_t::serialize(Archive& archive, unsigned)
{
    archive& boost::serialization::base_object<cmd_t>(*this);
    archive& report.run_id& report.code& report.user& report.engine_version& report.records;
}

template <class Archive>
void end_cmd_t::serialize(Archive& archive, unsigned)
{
    archive& boost::serialization::base_object<cmd_t>(*this);
    archive& report.run_id& report.code& report.exit_code;
}

template <class Archive>
void statistics_cmd_t::serialize(Archive& archive, unsigned)
{
    archive& boost::serialization::base_object<cmd_t>(*this);
    archive& report.counters;
}

template <class Archive>
void virus_cmd_t::serialize(Archive& archive, unsigned)
{
    archive& boost::serialization::base_object<cmd_t>(*this);
    archive& report.run_id& report.code& reserved& report.type_code& report.flags& report.name& report.path&
        report.owner& report.user& report.sha1& report.sha256;
}

template <class Archive>
void jobx_cmd_t::serialize(Archive& archive, unsigned)
{
    archive& boost::serialization::base_object<cmd_t>(*this);
    archive& report.success& report.name& report.id& report.text;
}

BOOST_SERIALIZATION_ASSUME_ABSTRACT(cmd_t)
BOOST_CLASS_EXPORT_GUID(begin_cmd_t, "begin_cmd_t")
BOOST_CLASS_EXPORT_GUID(end_cmd_t, "end_cmd_t")
BOOST_CLASS_EXPORT_GUID(statistics_cmd_t, "statistics_cmd_t")
BOOST_CLASS_EXPORT_GUID(virus_cmd_t, "virus_cmd_t")
BOOST_CLASS_EXPORT_GUID(jobx_cmd_t, "jobx_cmd_t")

network::proto::a2s::sh_async_cmd begin_cmd_t::to_command(completion_t done) const
{
    return commands::begin(timestamp, report.run_id, report.code, report.user, report.engine_version, report.records,
                           std::move(done));
}

network::proto::a2s::sh_async_cmd end_cmd_t::to_command(completion_t done) const
{
    return commands::end(timestamp, report.run_id, report.code, report.exit_code, std::move(done));
}

network::proto::a2s::sh_async_cmd statistics_cmd_t::to_command(completion_t done) const
{
    return commands::statistics(timestamp + " " + report.counters, std::move(done));
}

network::proto::a2s::sh_async_cmd virus_cmd_t::to_command(completion_t done) const
{
    return commands::virus(timestamp, report.run_id, report.code, reserved, report.type_code, report.flags, report.name,
                           report.path, report.owner, report.user, std::move(done), report.sha1, report.sha256);
}

network::proto::a2s::sh_async_cmd jobx_cmd_t::to_command(completion_t done) const
{
    if (!connector)
        throw std::logic_error("job result without a connector");
    return command_for(*connector->get_a2s_client(), std::move(done));
}

network::proto::a2s::sh_async_cmd jobx_cmd_t::fullest_command() const
{
    // The items a server of the newest protocol takes; nothing is sent to it.
    class newest_server_t final : public network::proto::a2s::if_command_client_t {
    public:
        uint32_t proto_major() const override { return UINT32_MAX; }
        uint32_t proto_minor() const override { return UINT32_MAX; }
        void send_command(network::request_queue&&) override {}
        void start_idle_timer() override {}
    } const newest;
    return command_for(newest, nullptr);
}

network::proto::a2s::sh_async_cmd jobx_cmd_t::command_for(const network::proto::a2s::if_command_client_t& client,
                                                          completion_t done) const
{
    return commands::job_executed(client, report.success ? 1 : 0, report.name, report.id, timestamp, report.text,
                                  std::move(done));
}

std::size_t cmd_t::wire_size() const { return fullest_command()->build_cmd().total_size(); }

std::string queue_text(const commands_t& queue)
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << queue;
    }
    return out.str();
}

void read_queue_text(std::string_view text, commands_t& into)
{
    commands_t read;
    std::vector<cmd_t*> made;
    commands_being_read = &made;
    try {
        queue_iarchive archive(text);
        archive >> read;
    } catch (...) {
        commands_being_read = nullptr;
        // The deque is sized before its elements are read: keep those read
        // whole, free the one that broke off.
        into.clear();
        for (auto& c : read)
            if (c)
                into.push_back(std::move(c));
        for (cmd_t* c : made)
            if (std::none_of(into.begin(), into.end(), [c](const sh_cmd_t& kept) { return kept.get() == c; }))
                delete c;
        throw;
    }
    commands_being_read = nullptr;
    into = std::move(read);
}

boost::shared_ptr<msg_queue_t> msg_queue_t::create(qe_inventory_t& owner)
{
    return boost::make_shared<msg_queue_t>(owner);
}

msg_queue_t::msg_queue_t(qe_inventory_t& owner)
    : owner_(owner), save_timer_(network::timers::make_steady(owner.get_io_context().get_executor()))
{
}

void msg_queue_t::connect_signals()
{
    connected_binding_ = owner_.get_server_connection().signal_connected.connect(
        [self = shared_from_this()] { self->send_head(); });
}

void msg_queue_t::configure(bool first_pass)
{
    if (first_pass)
        load();
}

void msg_queue_t::stop()
{
    stopped_ = true;
    save_timer_->cancel();
    save_pending_ = false;
    save();
}

void msg_queue_t::send_head()
{
    if (commands_.empty() || in_flight_ != 0)
        return;
    cf_log(cf_log_t::Debug, "[Message queue] ", [] { return "Sending command queue head."; });
    send_front();
}

void msg_queue_t::push(sh_cmd_t command)
{
    commands_.push_back(std::move(command));
    changed();
    if (commands_.size() == 1 && !stopped_)
        send_front();
}

// The client completes a command it does not send (a kind the server
// refuses) inside the hand-over: that completion only asks for the next head,
// and this loop hands it over, so a backlog drains without recursion.
void msg_queue_t::send_front()
{
    if (sending_) {
        next_wanted_ = true;
        return;
    }
    sending_ = true;
    try {
        do {
            next_wanted_ = false;
            send(commands_.front());
        } while (next_wanted_ && !stopped_ && in_flight_ == 0 && !commands_.empty());
    } catch (...) {
        sending_ = false;
        throw;
    }
    sending_ = false;
}

void msg_queue_t::send(const sh_cmd_t& command)
{
    const std::uint64_t tag = ++last_tag_;
    in_flight_ = tag;
    auto sendable = command->to_command(
        [self = shared_from_this(), tag](bool delivered) { self->on_send_result(tag, delivered); });
    owner_.get_server_connection().send_command(sendable);
}

void msg_queue_t::on_send_result(std::uint64_t tag, bool delivered)
{
    // Only the hand-over of the current head counts: a late or second
    // completion must not drop the command behind it.
    if (tag != in_flight_)
        return;
    in_flight_ = 0;
    bool removed = false;
    if (delivered) {
        commands_.pop_front();
        refusals_ = 0;
        removed = true;
    } else {
        cf_log(cf_log_t::Error, "[Message queue] ", [] { return "Command sending failed"; });
        // A completion while the connection is up is the server's refusal;
        // one after a loss is only the connection's.
        if (owner_.get_server_connection().is_connected() && ++refusals_ >= max_refusals) {
            const std::string name = std::string(commands_.front()->keyword()) + " " + commands_.front()->timestamp;
            cf_log(cf_log_t::Error, "[Message queue] ",
                   [&] { return "Dropping command " + name + " refused " + std::to_string(refusals_) + " times"; });
            commands_.pop_front();
            refusals_ = 0;
            removed = true;
        }
    }
    if (removed)
        changed();
    if (stopped_) {
        save();
        return;
    }
    if (removed && !commands_.empty())
        send_front();
}

void msg_queue_t::changed()
{
    if (save_pending_ || stopped_)
        return;
    save_pending_ = true;
    save_timer_->expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(save_delay).count() / 10);
    save_timer_->async_wait([weak = boost::weak_ptr<msg_queue_t>(shared_from_this())](const boost::system::error_code& e) {
        const auto self = weak.lock();
        if (!self || e == boost::asio::error::operation_aborted)
            return;
        self->save_pending_ = false;
        self->save();
    });
}

void msg_queue_t::save()
{
    if (!loaded_)
        return;
    cf_log(cf_log_t::Debug, "[Message queue] ", [] { return "Serializing message queue"; });
    try {
        auto& store = owner_.get_cache_manager().store();
        if (commands_.empty()) {
            // Drained: the stored copy goes.
            if (store.state()->has_message_queue()) {
                store.state()->clear_message_queue();
                store.write();
            }
            return;
        }
        qe::cache::MessageQueue stored;
        stored.set_version(1);
        stored.set_queue(queue_text(commands_));
        store.state()->mutable_message_queue()->Swap(&stored);
        store.write();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Message queue] ",
               [&] { return std::string("Cannot store message queues to cache: ") + e.what(); });
    }
}

void msg_queue_t::load()
{
    loaded_ = true;
    auto& store = owner_.get_cache_manager().store();
    auto* state = store.state();
    bool refused = false;
    try {
        if (!state->has_message_queue()) {
            load_deprecated();
        } else {
            const auto& stored = state->message_queue();
            if (!stored.IsInitialized() || stored.version() != 1 || !stored.has_queue())
                throw boost::system::system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "message queue");
            if (take_stored(stored.queue()))
                save();
        }
    } catch (const std::exception& e) {
        refused = true;
        cf_log(cf_log_t::Error, "[Message queue] ",
               [&] { return std::string("Cannot load message queue from cache: ") + current_exception_text(e); });
    }
    for (auto& c : commands_)
        if (auto* job = dynamic_cast<jobx_cmd_t*>(c.get()))
            job->connector = &owner_.get_server_connection();
    // A stored copy that was read stays until the queue drains; one that
    // could not be read goes, so that it is not refused at every start.
    if (refused && state->has_message_queue()) {
        try {
            state->clear_message_queue();
            store.write();
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, "[Message queue] ",
                   [&] { return std::string("Cannot delete message queue from cache: ") + current_exception_text(e); });
        }
    }
}

void msg_queue_t::load_deprecated()
{
    auto& deprecated = owner_.get_cache_manager().deprecated();
    try {
        if (!deprecated.exists(deprecated_name))
            return;
        deprecated.read(deprecated_name, [this](const void* data, unsigned size) {
            take_stored(std::string_view(static_cast<const char*>(data), size));
        });
        deprecated.remove(deprecated_name);
        save();
        cf_log(cf_log_t::Debug, "[Message queue] ", [] { return "Converted message queue cache"; });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Message queue] ", [&] {
            return std::string("Cannot load message queue from deprecated cache: ") + current_exception_text(e);
        });
    }
}

// Reads a stored queue text into the queue, with what drop_unsendable
// leaves of it, also when the text breaks off; true when a command was
// dropped.
bool msg_queue_t::take_stored(std::string_view text)
{
    try {
        read_queue_text(text, commands_);
    } catch (...) {
        drop_unsendable(text.size());
        throw;
    }
    return drop_unsendable(text.size());
}

// A command larger than the server link lets wait to be sent would end every
// session it is handed to, and stay at the head: it goes, with an Error line.
// Each byte of a stored command takes at most three on the wire (%XX) and its
// keyword and blanks a few more, so a text of a quarter of the cap holds no
// such command, and none is built to be measured.
bool msg_queue_t::drop_unsendable(std::size_t text_size)
{
    constexpr std::size_t cap = network::transformation_layer::max_pending_bytes;
    if (text_size <= cap / 4)
        return false;
    bool dropped = false;
    for (auto it = commands_.begin(); it != commands_.end();) {
        const std::size_t size = (*it)->wire_size();
        if (size <= cap) {
            ++it;
            continue;
        }
        cf_log(cf_log_t::Error, "[Message queue] ", [&] {
            return "Dropping stored command " + std::string((*it)->keyword()) + " " + (*it)->timestamp + ": " +
                   std::to_string(size) + " bytes, more than the " + std::to_string(cap) + " a send may hold";
        });
        it = commands_.erase(it);
        dropped = true;
    }
    return dropped;
}

void msg_queue_t::add_begin_cmd(const begin_report_t& report) { push(new begin_cmd_t(report)); }

void msg_queue_t::add_end_cmd(const end_report_t& report) { push(new end_cmd_t(report)); }

void msg_queue_t::add_statistics_cmd(const statistics_report_t& report) { push(new statistics_cmd_t(report)); }

void msg_queue_t::add_virus_cmd(const virus_report_t& report)
{
    sh_cmd_t held(new virus_cmd_t(report));
    auto& queued = static_cast<virus_cmd_t&>(*held).report;
    if (!unicode::local::is_utf8(queued.path, true))
        unicode::local::escape_invalid_utf8(queued.path);
    queued.owner = unicode::local::native_to_utf8(report.owner);
    queued.user = unicode::local::native_to_utf8(report.user);
    push(std::move(held));
}

void msg_queue_t::add_jobx_cmd(const job_executed_report_t& report)
{
    push(new jobx_cmd_t(owner_.get_server_connection(), report));
}
