#pragma once
// The two in-memory BIO methods of the TLS engine: a writer that appends to a
// heap std::string ("write string BIO") and a reader over a runtime::lstr_t
// view that the engine points at received bytes ("read lstr_t BIO"). The
// methods are created once at start and freed at exit.

#include <openssl/bio.h>

#include <string>

#include "runtime/text/lstr.hpp"

namespace network::tls::utils {

int wr_string_create(BIO* bio);
int wr_string_destroy(BIO* bio);
int wr_string_write_ex(BIO* bio, const char* data, size_t length, size_t* written);
int wr_string_puts(BIO* bio, const char* text);
long wr_string_ctrl(BIO* bio, int cmd, long num, void* ptr);

int ro_lstr_create(BIO* bio);
int ro_lstr_destroy(BIO* bio);
int ro_lstr_read_ex(BIO* bio, char* buffer, size_t size, size_t* read);
int ro_lstr_gets(BIO* bio, char* buffer, int size);
long ro_lstr_ctrl(BIO* bio, int cmd, long num, void* ptr);

// Start-up and exit steps; a failed set-up is an internal error.
void create_bio_methods();
void free_bio_methods();

// New BIOs of the two methods (null on failure, the error queue says why).
BIO* new_string_writer();
BIO* new_lstr_reader();

// The data of a BIO of the matching method.
std::string& written(BIO* bio);
runtime::lstr_t& view(BIO* bio);

}  // namespace network::tls::utils
