#include "agent/cache/cert_manager.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "agent/cache/store.hpp"
#include "frame/app/cache_keys.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "network/ip/interfaces.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/files/atomic_file.hpp"
#include "runtime/files/file_io.hpp"
#include "runtime/time/timestamp.hpp"
#include "schemas/qeagent_config.pb.h"

namespace fs = boost::filesystem;
using runtime::security::gost_cert_req_t;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;

namespace {

constexpr const char* prefix = "[Cert Manager] ";
constexpr unsigned network_section = 145;
constexpr std::int64_t ticks_per_second = 100'000'000;
constexpr std::int64_t check_period = 43'200 * ticks_per_second;
constexpr std::int64_t renew_margin = 86'400 * ticks_per_second;

bool exists(const std::string& path) { return !path.empty() && fs::exists(path); }

// Never waits on what is at the path, never reads through a link, nothing
// but a regular file of storage (runtime::file::open_regular).
std::string read_whole_file(const std::string& path)
{
    std::string text;
    runtime::file_io::read_whole(path, text, false);
    return text;
}

// Replaces `target` through a temporary file beside it. `fill` writes the
// content and gives the error line of its failure (empty on success);
// `open_failed` begins the line of a temporary file that cannot be made, and
// `what` names the file in the rename's. `written` (when given) is logged with
// the temporary path once the data is in. False after a failure, which leaves
// the target as it was.
bool replace_file(const std::string& target, mode_t mode, const std::string& what, const std::string& open_failed,
                  const std::function<std::string(runtime::file::atomic_file_t&)>& fill,
                  const char* written = nullptr)
{
    std::unique_ptr<runtime::file::atomic_file_t> file;
    try {
        file = std::make_unique<runtime::file::atomic_file_t>(target, mode);
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix, [&] { return open_failed + e.what(); });
        return false;
    }
    const std::string failure = fill(*file);
    if (!failure.empty()) {
        cf_log(cf_log_t::Error, prefix, failure);
        return false;
    }
    if (written)
        cf_log(cf_log_t::Debug, prefix, [&] { return "Temporary " + what + " file " + file->temp_path() + written; });
    try {
        file->commit();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix, [&] {
            return "Unable to rename temporary " + what + " file " + file->temp_path() + " to " + target + ": " +
                   e.what();
        });
        return false;
    }
    return true;
}

bool replace_file(const std::string& target, const std::string& data, mode_t mode, const std::string& what)
{
    return replace_file(target, mode, what, "Unable to open temporary " + what + " file: ",
                        [&](runtime::file::atomic_file_t& file) {
                            try {
                                file.write(data.data(), data.size());
                                return std::string();
                            } catch (const std::exception&) {
                                return "Unable to write to temporary " + what + " file " + file.temp_path();
                            }
                        });
}

// The key as an unencrypted PEM private key, written through a stream on the
// temporary file.
bool replace_private_key(const std::string& target, const gost_signature_t& key)
{
    return replace_file(
        target, 0600, "key", "Unable to open private key file ",
        [&](runtime::file::atomic_file_t& file) {
            const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
            FILE* stream = fd == -1 ? nullptr : ::fdopen(fd, "w");
            if (!stream) {
                if (fd != -1)
                    ::close(fd);
                return "Unable to create FILE instance of the private key " + file.temp_path();
            }
            // The stream's buffer is ours, to be cleansed.
            char buffer[BUFSIZ];
            const runtime::ssl::cleanse_guard_t cleanse(buffer, sizeof buffer);
            std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
            const bool written =
                PEM_write_PrivateKey(stream, key.evp_pkey(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
            // fclose flushes: a full disk shows here.
            if (std::fclose(stream) != 0 || !written) {
                ERR_clear_error();
                return "Unable to write private key " + file.temp_path();
            }
            return std::string();
        },
        " was created");
}

// The server-format key file, created exclusively with mode 0600; removed
// again when it cannot be written whole.
void save_server_key(const gost_signature_t& key, const std::string& path)
{
    std::string text;
    key.private_text(text);
    const runtime::ssl::cleanse_guard_t cleanse(text.data(), text.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        throw std::runtime_error("open: " + errno_code().message());
    boost::system::error_code ec;
    write_all(fd, text.data(), text.size(), ec);
    if (!ec && ::fsync(fd) == -1)
        ec = errno_code();
    ::close(fd);
    if (ec) {
        ::unlink(path.c_str());
        throw std::runtime_error("write: " + ec.message());
    }
}

// Every certificate of a PEM text, in order.
std::vector<runtime::ssl::owned_t<X509, runtime::ssl::release_x509>> pem_certificates(const std::string& text)
{
    std::vector<runtime::ssl::owned_t<X509, runtime::ssl::release_x509>> out;
    const runtime::ssl::bio_ptr bio(BIO_new_mem_buf(text.data(), int(text.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(cert);
    ERR_clear_error();
    return out;
}

}  // namespace

qe_cert_manager_t::qe_cert_manager_t(qe::cache::owner_link_t& owner)
    : owner_(owner), check_timer_(network::timers::make_steady(owner.get_io_context().get_executor()))
{
    if (owner_.settings().mesh_server())
        arm_check();
}

qe_cert_manager_t::~qe_cert_manager_t()
{
    *alive_ = false;
    check_timer_->cancel();
}

void qe_cert_manager_t::configure()
{
    const zv::QEAgentConfig& s = owner_.settings();
    server_key_path_ = (fs::path(s.var_lib_dir()) / "zrvcsd.pri").string();
    const bool configured =
        !s.gost_key_path().empty() && !s.gost_certificate_path().empty() && !s.gost_ca_path().empty();
    // The cache's key file and store, and the store's refused copies, hold
    // every server's credentials.
    std::vector<std::string> key_files = {s.gost_key_path(), s.gost_certificate_path(), s.gost_ca_path(),
                                          server_key_path_, cache_key_file_path()};
    if (!s.var_lib_dir().empty()) {
        const std::string store = (fs::path(s.var_lib_dir()) / "store").string();
        key_files.push_back(store);
        for (std::string& refused : qe::cache::set_aside_paths(store))
            key_files.push_back(std::move(refused));
    }
    for (const std::string& path : key_files)
        if (!path.empty() && protected_paths_.insert(path).second)
            network::proto::sftp::vfs::protect_file(path);
    if (configured && !gost_configured_)
        owner_.get_server_connection().send_get_config(network_section);
    gost_configured_ = configured;
    if (s.mesh_server() && !check_pending_)
        arm_check();
    else if (!s.mesh_server() && check_pending_) {
        check_pending_ = false;
        check_timer_->cancel();
    }
}

void qe_cert_manager_t::update_ca_file(const std::string& text)
{
    if (!gost_configured_)
        return;
    const zv::QEAgentConfig& s = owner_.settings();
    const std::string& path = s.gost_ca_path();
    try {
        if (!exists(path)) {
            replace_file(path, text, 0644, "CA");
            return;
        }
        if (read_whole_file(path) == text)
            return;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix, [&] { return "Unable to update CA file: " + std::string(e.what()); });
        return;
    }
    cf_log(cf_log_t::Debug, prefix, "CA file has been changed");
    replace_file(path, text, 0644, "CA");
    if (!s.mesh_server())
        owner_.get_configd_tie().send_reload_request();
}

void qe_cert_manager_t::create_key(bool renew)
{
    try {
        const zv::QEAgentConfig& s = owner_.settings();
        if (!s.mesh_server())
            return;
        if (!renew && exists(s.gost_certificate_path())) {
            check_certificate();
            return;
        }
        gost_signature_t key;
        try {
            if (exists(server_key_path_)) {
                key.load_private(server_key_path_.c_str());
                cf_log(cf_log_t::Debug, prefix,
                       [&] { return "QE GOST key " + server_key_path_ + " is successfully loaded"; });
            } else {
                key.generate();
                save_server_key(key, server_key_path_);
                cf_log(cf_log_t::Debug, prefix,
                       [&] { return "QE GOST key " + server_key_path_ + " is successfully created"; });
            }
            const std::string& pem_path = s.gost_key_path();
            if (!exists(pem_path))
                replace_private_key(pem_path, key);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, prefix,
                   [&] { return "Unable to save/load private key file " + server_key_path_ + ": " + e.what(); });
            return;
        }
        std::string subject = runtime::security::util::common_name_subject(network::utils::host_name()) + "/";
        gost_cert_req_t request;
        request.create(key, subject);
        owner_.get_server_connection().send_sign_certificate(request);
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix, [&] { return "Unable to process certificate: " + std::string(e.what()); });
    }
}

void qe_cert_manager_t::check_certificate()
{
    try {
        const std::string& path = owner_.settings().gost_certificate_path();
        if (!exists(path)) {
            create_key(false);
            return;
        }
        gost_certificate_t cert;
        cert.load(path.c_str());
        // 64-bit ticks: a certificate valid past 2038 is not taken for expired.
        if (runtime::timestamp_t::now().value + renew_margin > cert.not_after().value)
            create_key(true);
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix,
               [&] { return "Unable to check certificate validity: " + std::string(e.what()); });
    }
}

void qe_cert_manager_t::arm_check()
{
    check_timer_->cancel();
    check_timer_->expires_after(check_period);
    check_pending_ = true;
    check_timer_->async_wait([this, alive = alive_](const boost::system::error_code& error) {
        if (*alive)
            on_timer(error);
    });
}

std::int64_t qe_cert_manager_t::check_pending_ticks() const
{
    return check_pending_ ? check_timer_->expires_from_now() : 0;
}

void qe_cert_manager_t::on_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec) {
        // The timers keep a handler's exception inside the io loop: the cycle
        // ends with an Error line instead of ending the agent.
        check_pending_ = false;
        cf_log(cf_log_t::Error, prefix, [&] { return "Cert manager timer: " + ec.message(); });
        return;
    }
    cf_log(cf_log_t::Debug, prefix, "Checking GOST certificate");
    check_certificate();
    arm_check();
}

void qe_cert_manager_t::delete_mesh_certificates()
{
    const zv::QEAgentConfig& s = owner_.settings();
    if (s.gost_certificate_path().empty() || s.gost_key_path().empty())
        return;
    try {
        for (const std::string& path : {s.gost_certificate_path(), s.gost_key_path(), server_key_path_})
            if (!path.empty())
                fs::remove(path);
        cf_log(cf_log_t::Debug, prefix, "Mesh certificates are successfully deleted");
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix, [&] { return "Unable to remove certificate: " + std::string(e.what()); });
    }
}

bool qe_cert_manager_t::install_allowed(const chain_t& chain)
{
    if (chain.empty() || !chain.front() || chain.front()->empty())
        throw std::runtime_error("no certificate");
    for (const auto& cert : chain)
        if (!cert || cert->empty())
            throw std::runtime_error("empty certificate in the chain");
    if (!exists(server_key_path_))
        throw std::runtime_error("no station key");
    gost_signature_t key;
    key.load_private(server_key_path_.c_str());
    if (EVP_PKEY_eq(X509_get0_pubkey(chain.front()->x509()), key.evp_pkey()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("the certificate is not for the station's key");
    }

    const std::string& ca_path = owner_.settings().gost_ca_path();
    const auto anchors = pem_certificates(exists(ca_path) ? read_whole_file(ca_path) : std::string());
    const runtime::ssl::owned_t<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    const std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                          [](STACK_OF(X509)* s) { sk_X509_free(s); });
    const runtime::ssl::owned_t<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx)
        throw std::runtime_error(runtime::ssl::errors_text());
    for (const auto& anchor : anchors)
        X509_STORE_add_cert(store.get(), anchor.get());
    for (size_t i = 1; i < chain.size(); ++i)
        sk_X509_push(untrusted.get(), chain[i]->x509());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front()->x509(), untrusted.get()) != 1)
        throw std::runtime_error(runtime::ssl::errors_text());
    if (X509_verify_cert(ctx.get()) != 1) {
        const int code = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        throw std::runtime_error(std::string("the chain does not verify: ") + X509_verify_cert_error_string(code));
    }
    return true;
}

void qe_cert_manager_t::write_certificate(const chain_t& chain)
{
    std::string pem;
    try {
        install_allowed(chain);
        for (const auto& cert : chain) {
            std::string one;
            cert->to_pem(one);
            pem += one;
        }
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix, [&] { return "Refusing signed certificate: " + std::string(e.what()); });
        return;
    }
    if (replace_file(owner_.settings().gost_certificate_path(), pem, 0644, "certificate"))
        owner_.get_configd_tie().send_reload_request();
}
