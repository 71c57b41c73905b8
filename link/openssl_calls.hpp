// The OpenSSL functions that tls_openssl.cpp calls, as one table. A
// dynamic build loads libssl only when a run asks for TLS
// (openssl_loaded.cpp): a plain run never pays for mapping and relocating
// OpenSSL. A static build fills the table from the linked libraries
// (openssl_linked.cpp). Only the OpenSSL files of link/ include this header.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

// One list for the table's members, their loading and their linking: the
// three cannot disagree. (A macro, since a function's name is needed both
// as a member and as text.)
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define OPENSSL_CALLS(CALL)                                                                        \
  CALL(ASN1_TIME_to_tm)                                                                            \
  CALL(BIO_clear_flags)                                                                            \
  CALL(BIO_get_new_index)                                                                          \
  CALL(BIO_meth_new)                                                                               \
  CALL(BIO_meth_set_create)                                                                        \
  CALL(BIO_meth_set_ctrl)                                                                          \
  CALL(BIO_meth_set_read_ex)                                                                       \
  CALL(BIO_meth_set_write_ex)                                                                      \
  CALL(BIO_new)                                                                                    \
  CALL(BIO_set_flags)                                                                              \
  CALL(BIO_set_init)                                                                               \
  CALL(ERR_clear_error)                                                                            \
  CALL(ERR_get_error)                                                                              \
  CALL(ERR_peek_last_error)                                                                        \
  CALL(ERR_reason_error_string)                                                                    \
  CALL(SSL_CTX_check_private_key)                                                                  \
  CALL(SSL_CTX_ctrl)                                                                               \
  CALL(SSL_CTX_free)                                                                               \
  CALL(SSL_CTX_load_verify_dir)                                                                    \
  CALL(SSL_CTX_load_verify_file)                                                                   \
  CALL(SSL_CTX_new)                                                                                \
  CALL(SSL_CTX_set_client_cert_cb)                                                                 \
  CALL(SSL_CTX_set_default_passwd_cb)                                                              \
  CALL(SSL_CTX_set_default_verify_paths)                                                           \
  CALL(SSL_CTX_set_verify)                                                                         \
  CALL(SSL_CTX_use_PrivateKey_file)                                                                \
  CALL(SSL_CTX_use_certificate_chain_file)                                                         \
  CALL(SSL_connect)                                                                                \
  CALL(SSL_ctrl)                                                                                   \
  CALL(SSL_free)                                                                                   \
  CALL(SSL_get0_param)                                                                             \
  CALL(SSL_get_error)                                                                              \
  CALL(SSL_get_verify_result)                                                                      \
  CALL(SSL_new)                                                                                    \
  CALL(SSL_peek_ex)                                                                                \
  CALL(SSL_pending)                                                                                \
  CALL(SSL_read_ex)                                                                                \
  CALL(SSL_set1_host)                                                                              \
  CALL(SSL_set_bio)                                                                                \
  CALL(SSL_shutdown)                                                                               \
  CALL(SSL_write_ex)                                                                               \
  CALL(TLS_client_method)                                                                          \
  CALL(X509_STORE_CTX_get_current_cert)                                                            \
  CALL(X509_STORE_CTX_get_error)                                                                   \
  CALL(X509_STORE_CTX_get_error_depth)                                                             \
  CALL(X509_VERIFY_PARAM_set1_ip_asc)                                                              \
  CALL(X509_VERIFY_PARAM_set_hostflags)                                                            \
  CALL(X509_get0_notAfter)                                                                         \
  CALL(X509_get0_notBefore)                                                                        \
  CALL(X509_verify_cert_error_string)

// A member's name cannot be put in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define OPENSSL_CALL_MEMBER(name) decltype(&::name) name;
// NOLINTEND(cppcoreguidelines-macro-usage)

// Each member has the type of the function of its name.
struct OpenSslCalls {
  OPENSSL_CALLS(OPENSSL_CALL_MEMBER)
};

// The table, every member set; nullptr after noting why it cannot be
// (tls_platform::note_failure): a system without libssl.so.3, or one that
// lacks a function. Loaded once; later calls give the same table.
const OpenSslCalls* openssl_calls();
