// The TLS verbs (tls_platform.hpp) over Windows' own TLS, Schannel through
// SSPI, and crypt32 for the broker's certificate: the system's trust store
// and its updates apply, and the download ships no TLS library. Schannel
// is told to leave verification to us (manual validation), so that the
// chain, the trust anchors of --cafile and the name against -h are checked
// here, the same way whatever the system's settings, before the handshake
// counts as done. Every record passes through fixed buffers of this file's
// own; the socket stays as link_winsock.cpp made it (blocking), and a read
// takes only what select says is there.
#include <winsock2.h>
// After winsock2.h, which they build on.
#include <ws2tcpip.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "link_platform.hpp"
#include "tls_platform.hpp"
#include "windows_message.hpp"

namespace {

// A TLS record: a 5-byte header and at most 2^14 + 2048 bytes after it.
constexpr std::size_t RECORD_ROOM = 5 + 16384 + 2048;
// Bytes from the broker not yet taken by Schannel: the handshake's
// flights and whole records, with room for the start of the next.
constexpr std::size_t INCOMING_ROOM = 4 * RECORD_ROOM;
constinit std::array<std::uint8_t, INCOMING_ROOM> incoming{}; // NOLINT(cert-err58-cpp)
std::size_t incoming_length = 0;
// Decrypted bytes that no read has taken yet: one record's worth at most.
constinit std::array<std::uint8_t, RECORD_ROOM> plain{}; // NOLINT(cert-err58-cpp)
std::size_t plain_start = 0;
std::size_t plain_end = 0;
// One record out (header, data, trailer), and the handshake's tokens.
constinit std::array<std::uint8_t, RECORD_ROOM + 512> outgoing{}; // NOLINT(cert-err58-cpp)

// Room for the trust anchors' file, and one certificate decoded from it.
constexpr std::size_t KIB = 1024;
constexpr std::size_t ANCHOR_FILE_ROOM = 512 * KIB;
constinit std::array<char, ANCHOR_FILE_ROOM + 1> anchor_text{}; // NOLINT(cert-err58-cpp)
constinit std::array<BYTE, 16 * KIB> anchor_der{};              // NOLINT(cert-err58-cpp)
// The subjectAltName of the broker's certificate, decoded.
constinit std::array<BYTE, 16 * KIB> alt_names{}; // NOLINT(cert-err58-cpp)

CredHandle credentials{};
bool have_credentials = false;
CtxtHandle context{};
bool have_context = false;
SecPkgContext_StreamSizes sizes{};
// The trust anchors of --cafile (nullptr: the system's store).
HCERTSTORE anchors = nullptr;

// The broker as -h gave it, and its address when it is an address literal.
constinit std::array<char, 256> host_text{}; // NOLINT(cert-err58-cpp)
bool host_is_address = false;
std::array<BYTE, 16> host_address{};
DWORD host_address_length = 0;

bool handshake_done = false;
// A fatal error ended the session: no close_notify may follow.
bool session_failed = false;
// The broker's close_notify came.
bool peer_closed = false;
// A record did not decrypt: the stream is broken.
bool stream_failed = false;
// The broker asked for a client certificate (its CertificateRequest).
bool certificate_wanted = false;
// The alert that tells the broker why its certificate was refused.
DWORD refusal_alert = TLS1_ALERT_BAD_CERTIFICATE;

std::int32_t clamp_count(std::size_t size) {
  constexpr std::size_t largest = 0x7FFFFFFF;
  return static_cast<std::int32_t>(size < largest ? size : largest);
}

// The system's words for a security status, or its number where there
// are none (Wine has few).
void status_text(SECURITY_STATUS status, std::array<char, 160>& text) {
  if (!windows_message(static_cast<DWORD>(status), text)) {
    std::snprintf(text.data(), text.size(), "error 0x%08lX", static_cast<unsigned long>(status));
  }
}

void note_status(tls_platform::Failure kind, SECURITY_STATUS status) {
  std::array<char, 160> text{};
  status_text(status, text);
  tls_platform::note_failure(kind, text.data());
}

// Sends all of `length` bytes at `bytes`; false when the socket failed.
bool send_all(const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const std::int32_t sent =
        link_platform::send_bytes(bytes, clamp_count(length), tls_platform::QUICK_ACKS);
    if (sent <= 0) {
      return false;
    }
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

// What the socket holds now, appended to incoming; never waits. A count,
// 0 for nothing now, -1 for the TCP end, -2 for a failure or no room.
constexpr std::int32_t TCP_ENDED = -1;
constexpr std::int32_t TCP_FAILED = -2;
std::int32_t take_from_socket() {
  if (incoming_length == incoming.size()) {
    return TCP_FAILED;
  }
  if (!link_platform::readable_within(0)) {
    return 0;
  }
  const std::int32_t received = link_platform::receive(
      incoming.data() + incoming_length, clamp_count(incoming.size() - incoming_length));
  if (received > 0) {
    incoming_length += static_cast<std::size_t>(received);
    return received;
  }
  if (received == link_platform::RECEIVE_AGAIN) {
    return 0;
  }
  return received == 0 ? TCP_ENDED : TCP_FAILED;
}

// Keeps the bytes that Schannel left unread (its EXTRA buffer) at the
// front of incoming; none left: incoming is empty.
void keep_extra(const SecBuffer* buffers, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer <= incoming_length) {
      const std::size_t extra = buffers[i].cbBuffer;
      std::memmove(incoming.data(), incoming.data() + (incoming_length - extra), extra);
      incoming_length = extra;
      return;
    }
  }
  incoming_length = 0;
}

// A whole record waits in incoming.
bool whole_record_waits() {
  if (incoming_length < 5) {
    return false;
  }
  const std::size_t length =
      (static_cast<std::size_t>(incoming[3]) << 8U) | static_cast<std::size_t>(incoming[4]);
  return incoming_length >= 5 + length;
}

// ---- The trust anchors of --cafile ----

bool file_failed(const char* option, const char* path, const char* reason) {
  tls_platform::note_file_failure(option, path, reason);
  return false;
}

// The file at `path` read into anchor_text, NUL-terminated.
bool read_pem_file(const char* option, const char* path) {
  std::FILE* file = std::fopen(path, "rb"); // NOLINT(cppcoreguidelines-owning-memory)
  if (file == nullptr) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
    return file_failed(option, path, std::strerror(errno));
  }
  const std::size_t length = std::fread(anchor_text.data(), 1, ANCHOR_FILE_ROOM, file);
  const bool read_failed = std::ferror(file) != 0;
  const bool larger = !read_failed && length == ANCHOR_FILE_ROOM && std::fgetc(file) != EOF;
  std::fclose(file); // NOLINT(cert-err33-c, cppcoreguidelines-owning-memory)
  if (read_failed) {
    return file_failed(option, path, "it cannot be read");
  }
  if (larger) {
    return file_failed(option, path, "it is larger than 512 KiB");
  }
  anchor_text.at(length) = '\0';
  return true;
}

// Every PEM certificate of the file at `path` added to `store`; the first
// one's context in `first` when it is not null (for the caller to free).
bool load_certificates(const char* option, const char* path, HCERTSTORE store,
                       PCCERT_CONTEXT* first) {
  if (!read_pem_file(option, path)) {
    return false;
  }
  constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view END = "-----END CERTIFICATE-----";
  std::size_t added = 0;
  for (const char* start = std::strstr(anchor_text.data(), BEGIN.data()); start != nullptr;
       start = std::strstr(start, BEGIN.data())) {
    const char* end = std::strstr(start, END.data());
    if (end == nullptr) {
      return file_failed(option, path, "a certificate in it is cut short");
    }
    end += END.size();
    auto der_length = static_cast<DWORD>(anchor_der.size());
    if (CryptStringToBinaryA(start, static_cast<DWORD>(end - start), CRYPT_STRING_BASE64HEADER,
                             anchor_der.data(), &der_length, nullptr, nullptr) == FALSE ||
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, anchor_der.data(), der_length,
                                         CERT_STORE_ADD_ALWAYS,
                                         added == 0 ? first : nullptr) == FALSE) {
      return file_failed(option, path, "a certificate in it is not valid PEM");
    }
    ++added;
    start = end;
  }
  if (added == 0) {
    return file_failed(option, path, "no certificate found in it");
  }
  return true;
}

bool load_anchors(const LinkTls& settings) {
  // No folder comes here: the command line refuses --capath.
  if (settings.cafile == nullptr) {
    return true;
  }
  anchors = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (anchors == nullptr) {
    note_status(tls_platform::FAILURE_OTHER, static_cast<SECURITY_STATUS>(GetLastError()));
    return false;
  }
  return load_certificates("--cafile", settings.cafile, anchors, nullptr);
}

// ---- The client certificate of --cert and its key of --key ----

// The certificate, its chain in its store, and its key in an ephemeral
// key set of the run's (never written to the user's profile).
HCERTSTORE client_store = nullptr;
PCCERT_CONTEXT client_certificate = nullptr;
HCRYPTPROV client_key = 0;
// The key as the blob that CryptoAPI imports, and its public half.
constinit std::array<BYTE, 8 * KIB> key_blob{};   // NOLINT(cert-err58-cpp)
constinit std::array<BYTE, 2 * KIB> key_public{}; // NOLINT(cert-err58-cpp)

// The DER of the PEM block between `begin` and `end` in anchor_text, in
// anchor_der; its length, 0 when there is none.
DWORD pem_block(std::string_view begin, std::string_view end) {
  const char* start = std::strstr(anchor_text.data(), begin.data());
  const char* stop = start != nullptr ? std::strstr(start, end.data()) : nullptr;
  if (stop == nullptr) {
    return 0;
  }
  stop += end.size();
  auto length = static_cast<DWORD>(anchor_der.size());
  if (CryptStringToBinaryA(start, static_cast<DWORD>(stop - start), CRYPT_STRING_BASE64HEADER,
                           anchor_der.data(), &length, nullptr, nullptr) == FALSE) {
    return 0;
  }
  return length;
}

// One DER element at `at` of `der` (`length` bytes): its tag, where its
// content starts and how long it is; false when it runs past the end.
struct DerElement {
  BYTE tag;
  DWORD start;
  DWORD length;
};

bool der_element(const BYTE* der, DWORD length, DWORD at, DerElement& element) {
  if (at + 2 > length) {
    return false;
  }
  element.tag = der[at];
  DWORD size = der[at + 1];
  DWORD start = at + 2;
  if ((size & 0x80U) != 0) {
    const DWORD bytes = size & 0x7FU;
    if (bytes == 0 || bytes > 3 || start + bytes > length) {
      return false;
    }
    size = 0;
    for (DWORD i = 0; i < bytes; ++i) {
      size = (size << 8U) | der[start + i];
    }
    start += bytes;
  }
  element.start = start;
  element.length = size;
  return start + size <= length;
}

// The RSAPrivateKey inside PKCS #8's PrivateKeyInfo (SEQUENCE of the
// version, the algorithm, an OCTET STRING of the key): where it starts and
// its length, the length 0 when the key is no RSA key.
DerElement rsa_in_pkcs8(const BYTE* der, DWORD length) {
  // rsaEncryption, 1.2.840.113549.1.1.1, as DER.
  static constexpr std::array<BYTE, 9> RSA_ENCRYPTION{0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x0D, 0x01, 0x01, 0x01};
  DerElement info{};
  DerElement version{};
  DerElement algorithm{};
  DerElement oid{};
  DerElement key{};
  if (!der_element(der, length, 0, info) || info.tag != 0x30 ||
      !der_element(der, length, info.start, version) || version.tag != 0x02 ||
      !der_element(der, length, version.start + version.length, algorithm) ||
      algorithm.tag != 0x30 || !der_element(der, length, algorithm.start, oid) || oid.tag != 0x06 ||
      oid.length != RSA_ENCRYPTION.size() ||
      std::memcmp(der + oid.start, RSA_ENCRYPTION.data(), RSA_ENCRYPTION.size()) != 0 ||
      !der_element(der, length, algorithm.start + algorithm.length, key) || key.tag != 0x04) {
    return DerElement{0, 0, 0};
  }
  return key;
}

// The RSA key of the key file (PKCS #8 or PKCS #1, no passphrase) as a
// CryptoAPI key blob in key_blob; its length, 0 when there is none.
DWORD rsa_key_blob() {
  const DWORD length = pem_block("-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----");
  DerElement rsa{0, 0, length};
  if (length != 0) {
    rsa = rsa_in_pkcs8(anchor_der.data(), length);
  } else {
    rsa.length = pem_block("-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----");
  }
  auto size = static_cast<DWORD>(key_blob.size());
  if (rsa.length == 0 ||
      CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, anchor_der.data() + rsa.start,
                          rsa.length, 0, nullptr, key_blob.data(), &size) == FALSE) {
    return 0;
  }
  return size;
}

// The key imported into an ephemeral key set (exportable: Wine's Schannel
// hands it on to GnuTLS), checked to be the certificate's, and bound to
// the certificate by its handle.
bool bind_client_key(const char* keyfile) {
  HCRYPTKEY key = 0;
  const DWORD blob_length = rsa_key_blob();
  if (blob_length == 0) {
    return file_failed("--key", keyfile, "no RSA key without a passphrase in it");
  }
  if (CryptAcquireContextA(&client_key, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ==
          FALSE ||
      CryptImportKey(client_key, key_blob.data(), blob_length, 0, CRYPT_EXPORTABLE, &key) ==
          FALSE) {
    return file_failed("--key", keyfile, "the system did not take the key");
  }
  CryptDestroyKey(key);
  auto size = static_cast<DWORD>(key_public.size());
  // The exported record is laid out at the start of key_public.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  auto* exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(key_public.data());
  if (CryptExportPublicKeyInfo(client_key, AT_KEYEXCHANGE, X509_ASN_ENCODING, exported, &size) ==
          FALSE ||
      CertComparePublicKeyInfo(X509_ASN_ENCODING,
                               &client_certificate->pCertInfo->SubjectPublicKeyInfo,
                               exported) == FALSE) {
    return file_failed("--key", keyfile, "it is not the key of the certificate of --cert");
  }
  CERT_KEY_CONTEXT bound{};
  bound.cbSize = sizeof bound;
  // The provider's handle, one of the union's two names for one handle.
  bound.hCryptProv = client_key; // NOLINT(cppcoreguidelines-pro-type-union-access)
  bound.dwKeySpec = AT_KEYEXCHANGE;
  if (CertSetCertificateContextProperty(client_certificate, CERT_KEY_CONTEXT_PROP_ID,
                                        CERT_STORE_NO_CRYPT_RELEASE_FLAG, &bound) == FALSE) {
    return file_failed("--key", keyfile, "the system did not bind it to the certificate");
  }
  return true;
}

bool load_client_certificate(const LinkTls& settings) {
  if (settings.certfile == nullptr) {
    return true;
  }
  client_store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (client_store == nullptr) {
    note_status(tls_platform::FAILURE_OTHER, static_cast<SECURITY_STATUS>(GetLastError()));
    return false;
  }
  return load_certificates("--cert", settings.certfile, client_store, &client_certificate) &&
         read_pem_file("--key", settings.keyfile) && bind_client_key(settings.keyfile);
}

void free_client_certificate() {
  if (client_certificate != nullptr) {
    CertFreeCertificateContext(client_certificate);
    client_certificate = nullptr;
  }
  if (client_store != nullptr) {
    CertCloseStore(client_store, 0);
    client_store = nullptr;
  }
  if (client_key != 0) {
    CryptReleaseContext(client_key, 0);
    client_key = 0;
  }
}

// ---- The broker's certificate ----

// A FILETIME as the line gives a date.
void write_date(const FILETIME& time, std::array<char, 64>& text) {
  SYSTEMTIME parts{};
  if (FileTimeToSystemTime(&time, &parts) == FALSE) {
    std::snprintf(text.data(), text.size(), "an unreadable date");
    return;
  }
  std::snprintf(text.data(), text.size(), "%04u-%02u-%02u %02u:%02u:%02u UTC", parts.wYear,
                parts.wMonth, parts.wDay, parts.wHour, parts.wMinute, parts.wSecond);
}

// The first certificate of the chain, from the broker's own, that is
// outside its validity: expired or not yet valid, with its date.
bool note_time_failure(const CERT_SIMPLE_CHAIN& chain) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_INFO& info = *chain.rgpElement[i]->pCertContext->pCertInfo;
    const bool early = CompareFileTime(&now, &info.NotBefore) < 0;
    const bool late = CompareFileTime(&now, &info.NotAfter) > 0;
    if (!early && !late) {
      continue;
    }
    std::array<char, 64> date{};
    write_date(late ? info.NotAfter : info.NotBefore, date);
    std::array<char, 160> detail{};
    std::snprintf(detail.data(), detail.size(), "%s%s %s",
                  i > 0 ? "the certificate of its authority, " : "", late ? "on" : "from",
                  date.data());
    tls_platform::note_failure(
        late ? tls_platform::FAILURE_EXPIRED : tls_platform::FAILURE_NOT_YET_VALID, detail.data());
    refusal_alert = TLS1_ALERT_CERTIFICATE_EXPIRED;
    return true;
  }
  return false;
}

// Whether `certificate` is byte for byte one of the anchors of --cafile.
bool is_anchor(PCCERT_CONTEXT certificate) {
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(anchors, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                 CERT_FIND_EXISTING, certificate, nullptr);
  if (found == nullptr) {
    return false;
  }
  const bool same = found->cbCertEncoded == certificate->cbCertEncoded &&
                    std::memcmp(found->pbCertEncoded, certificate->pbCertEncoded,
                                certificate->cbCertEncoded) == 0;
  CertFreeCertificateContext(found);
  return same;
}

// The chain's trust: with --cafile its root must be one of the file's
// certificates (the system's roots count for nothing then), else the
// system's store must trust it. False after noting why.
bool chain_trusted(const CERT_SIMPLE_CHAIN& chain) {
  const DWORD errors = chain.TrustStatus.dwErrorStatus;
  const char* reason = nullptr;
  if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0 || chain.cElement == 0) {
    reason = "unable to get local issuer certificate";
  } else if (anchors != nullptr ? !is_anchor(chain.rgpElement[chain.cElement - 1]->pCertContext)
                                : (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    reason = chain.cElement == 1 ? "self-signed certificate"
                                 : "self-signed certificate in certificate chain";
  } else if ((errors & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                        CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                        CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_EXTENSION |
                        CERT_TRUST_INVALID_NAME_CONSTRAINTS)) != 0) {
    std::array<char, 64> detail{};
    std::snprintf(detail.data(), detail.size(), "chain status 0x%08lX",
                  static_cast<unsigned long>(errors));
    tls_platform::note_failure(tls_platform::FAILURE_NOT_VERIFIED, detail.data());
    return false;
  }
  if (reason != nullptr) {
    tls_platform::note_failure(tls_platform::FAILURE_NOT_TRUSTED, reason);
    refusal_alert = TLS1_ALERT_UNKNOWN_CA;
    return false;
  }
  return true;
}

// An address as host: one of the certificate's subjectAltName addresses
// must be it, byte for byte (the SSL policy matches DNS names only).
bool address_matches(PCCERT_CONTEXT certificate) {
  const CERT_INFO& info = *certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (extension == nullptr) {
    return false;
  }
  auto size = static_cast<DWORD>(alt_names.size());
  if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                          extension->Value.cbData, 0, nullptr, alt_names.data(), &size) == FALSE) {
    return false;
  }
  // The decoded record is laid out at the start of alt_names.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(alt_names.data());
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    // The entry's union member is the one its choice names.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
        entry.IPAddress.cbData == host_address_length &&
        std::memcmp(entry.IPAddress.pbData, host_address.data(), host_address_length) == 0) {
      return true;
    }
    // NOLINTEND(cppcoreguidelines-pro-type-union-access)
  }
  return false;
}

// The SSL policy's check to leave out for a root that --cafile names
// (SECURITY_FLAG_IGNORE_UNKNOWN_CA, which only wininet.h declares).
constexpr DWORD IGNORE_UNKNOWN_CA = 0x00000100;

// The SSL policy over the chain: the name against the host, a DNS name
// (an address was matched above), and what else Windows checks of a
// server's certificate (its usage). False after noting why.
bool policy_holds(PCCERT_CHAIN_CONTEXT chain) {
  std::array<wchar_t, 256> wide_host{};
  if (!host_is_address && MultiByteToWideChar(CP_UTF8, 0, host_text.data(), -1, wide_host.data(),
                                              static_cast<int>(wide_host.size())) == 0) {
    tls_platform::note_failure(tls_platform::FAILURE_NAME_MISMATCH, "");
    return false;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  // Its size's field is a union of two names for one DWORD.
  extra.cbSize = sizeof extra; // NOLINT(cppcoreguidelines-pro-type-union-access)
  extra.dwAuthType = AUTHTYPE_SERVER;
  // The chain's trust and time were checked above, against --cafile's
  // anchors where it names them.
  extra.fdwChecks = anchors != nullptr ? IGNORE_UNKNOWN_CA : 0;
  extra.pwszServerName = host_is_address ? nullptr : wide_host.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = anchors != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) == FALSE) {
    note_status(tls_platform::FAILURE_NOT_VERIFIED, static_cast<SECURITY_STATUS>(GetLastError()));
    return false;
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    tls_platform::note_failure(tls_platform::FAILURE_NAME_MISMATCH, "");
    return false;
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) ||
      status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDCA) ||
      status.dwError == static_cast<DWORD>(CERT_E_CHAINING)) {
    note_status(tls_platform::FAILURE_NOT_TRUSTED, static_cast<SECURITY_STATUS>(status.dwError));
    return false;
  }
  if (status.dwError != 0) {
    note_status(tls_platform::FAILURE_NOT_VERIFIED, static_cast<SECURITY_STATUS>(status.dwError));
    return false;
  }
  if (host_is_address && !address_matches(chain->rgpChain[0]->rgpElement[0]->pCertContext)) {
    tls_platform::note_failure(tls_platform::FAILURE_NAME_MISMATCH, "");
    return false;
  }
  return true;
}

// The broker's certificate, its chain built over the certificates that it
// sent (and --cafile's), its trust, its time and its name. False after
// noting why.
bool broker_verified() {
  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
          SEC_E_OK ||
      certificate == nullptr) {
    tls_platform::note_failure(tls_platform::FAILURE_NOT_VERIFIED,
                               "the broker sent no certificate");
    return false;
  }
  HCERTSTORE extra = certificate->hCertStore;
  HCERTSTORE collection = nullptr;
  if (anchors != nullptr) {
    collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (collection != nullptr) {
      CertAddStoreToCollection(collection, certificate->hCertStore, 0, 0);
      CertAddStoreToCollection(collection, anchors, 0, 0);
      extra = collection;
    }
  }
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool verified = false;
  // With --cafile the chain is the broker's certificates and the file's,
  // as with OpenSSL: nothing is fetched from elsewhere (the broker's is
  // the only connection). With --tls, as Windows builds chains.
  const DWORD retrieval = anchors != nullptr ? CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL : 0;
  if (CertGetCertificateChain(nullptr, certificate, nullptr, extra, &parameters, retrieval, nullptr,
                              &chain) == FALSE ||
      chain == nullptr || chain->cChain == 0) {
    note_status(tls_platform::FAILURE_NOT_VERIFIED, static_cast<SECURITY_STATUS>(GetLastError()));
  } else {
    verified = chain_trusted(*chain->rgpChain[0]) && !note_time_failure(*chain->rgpChain[0]) &&
               policy_holds(chain);
  }
  if (chain != nullptr) {
    CertFreeCertificateChain(chain);
  }
  if (collection != nullptr) {
    CertCloseStore(collection, 0);
  }
  CertFreeCertificateContext(certificate);
  return verified;
}

// ---- The handshake ----

constexpr ULONG REQUESTS =
    ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM |
    ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_EXTENDED_ERROR;

// The broker's handshake records, in the clear up to its Finished (TLS
// 1.2), as incoming holds them: what Wine's Schannel does not tell apart
// (it fails all alike), read from the records themselves. The broker's
// request for a client certificate, its version and its alert.
constexpr std::uint8_t RECORD_ALERT = 21;
constexpr std::uint8_t RECORD_HANDSHAKE = 22;
constexpr std::uint8_t SERVER_HELLO = 2;
constexpr std::uint8_t CERTIFICATE_REQUEST = 13;
constexpr std::uint8_t ALERT_HANDSHAKE_FAILURE = 40;
constexpr std::uint8_t ALERT_PROTOCOL_VERSION = 70;
constexpr std::uint8_t ALERT_CERTIFICATE_REQUIRED = 116;
constexpr std::size_t TLS_1_2 = 0x0303;

struct BrokerRecords {
  bool certificate_requested;
  std::size_t version; // the ServerHello's, 0: none seen
  std::int32_t alert;  // the description of its alert, -1: none
};

BrokerRecords read_broker_records() {
  BrokerRecords seen{false, 0, -1};
  std::size_t at = 0;
  while (at + 5 <= incoming_length) {
    const std::uint8_t type = incoming[at];
    const std::size_t end =
        at + 5 + ((static_cast<std::size_t>(incoming[at + 3]) << 8U) | incoming[at + 4]);
    if (type == RECORD_ALERT && at + 7 <= incoming_length) {
      seen.alert = incoming[at + 6];
    }
    // The messages that start in the record and end in it.
    for (std::size_t message = at + 5;
         type == RECORD_HANDSHAKE && message + 4 <= end && message + 4 <= incoming_length;) {
      if (incoming[message] == CERTIFICATE_REQUEST) {
        seen.certificate_requested = true;
      }
      if (incoming[message] == SERVER_HELLO && message + 6 <= incoming_length) {
        seen.version =
            (static_cast<std::size_t>(incoming[message + 4]) << 8U) | incoming[message + 5];
      }
      message +=
          4 + ((static_cast<std::size_t>(incoming[message + 1]) << 16U) |
               (static_cast<std::size_t>(incoming[message + 2]) << 8U) | incoming[message + 3]);
    }
    at = end;
  }
  return seen;
}

// What the handshake's failure statuses tell; the rest: its own words.
// The words of the alerts by which a broker refuses a client's
// certificate; nullptr for any other.
const char* refusal_alert_name(std::int32_t alert) {
  switch (alert) {
  case ALERT_HANDSHAKE_FAILURE:
    return "alert handshake failure";
  case 42:
    return "alert bad certificate";
  case 43:
    return "alert unsupported certificate";
  case 44:
    return "alert certificate revoked";
  case 45:
    return "alert certificate expired";
  case 46:
    return "alert certificate unknown";
  case 48:
    return "alert unknown ca";
  case 49:
    return "alert access denied";
  case 51:
    return "alert decrypt error";
  default:
    return nullptr;
  }
}

tls_platform::Failure handshake_failure(SECURITY_STATUS status) {
  const BrokerRecords seen = read_broker_records();
  if ((seen.version != 0 && seen.version < TLS_1_2) || seen.alert == ALERT_PROTOCOL_VERSION) {
    return tls_platform::FAILURE_NO_COMMON_PROTOCOL;
  }
  if (client_certificate == nullptr &&
      (seen.alert == ALERT_CERTIFICATE_REQUIRED ||
       (certificate_wanted && seen.alert == ALERT_HANDSHAKE_FAILURE))) {
    return tls_platform::FAILURE_CERTIFICATE_REQUIRED;
  }
  if (client_certificate != nullptr && certificate_wanted &&
      refusal_alert_name(seen.alert) != nullptr) {
    return tls_platform::FAILURE_CERTIFICATE_REFUSED;
  }
  switch (status) {
  case SEC_E_ALGORITHM_MISMATCH:
  case SEC_E_UNSUPPORTED_FUNCTION:
    return tls_platform::FAILURE_NO_COMMON_PROTOCOL;
  case SEC_E_INVALID_TOKEN:
    return tls_platform::FAILURE_NOT_TLS;
  case SEC_E_CERT_UNKNOWN:
  case SEC_E_CERT_EXPIRED:
  case SEC_E_UNKNOWN_CREDENTIALS:
  case SEC_E_NO_CREDENTIALS:
  case SEC_E_ILLEGAL_MESSAGE:
    // An alert of the broker's: a verdict on our lack of a certificate
    // when it asked for one.
    return certificate_wanted && client_certificate == nullptr
               ? tls_platform::FAILURE_CERTIFICATE_REQUIRED
               : tls_platform::FAILURE_OTHER;
  default:
    return tls_platform::FAILURE_OTHER;
  }
}

tls_platform::Step fail_handshake(SECURITY_STATUS status) {
  session_failed = true;
  const tls_platform::Failure kind = handshake_failure(status);
  if (kind == tls_platform::FAILURE_CERTIFICATE_REQUIRED) {
    tls_platform::note_failure(kind, "");
  } else if (kind == tls_platform::FAILURE_NO_COMMON_PROTOCOL) {
    tls_platform::note_failure(kind, "the broker offers no TLS 1.2 or later");
  } else if (kind == tls_platform::FAILURE_CERTIFICATE_REFUSED) {
    tls_platform::note_failure(kind, refusal_alert_name(read_broker_records().alert));
  } else {
    note_status(kind, status);
  }
  return tls_platform::STEP_FAILED;
}

tls_platform::Step ended_in_handshake() {
  session_failed = true;
  tls_platform::note_failure(
      tls_platform::FAILURE_ENDED,
      certificate_wanted && client_certificate == nullptr
          ? " (it wants a client certificate: give --cert FILE and --key FILE)"
          : " (is the port its TLS port?)");
  return tls_platform::STEP_FAILED;
}

// One call of InitializeSecurityContext over what incoming holds (none
// for the first), its token sent.
SECURITY_STATUS initialize(bool first, SecBuffer* in, std::size_t in_count) {
  SecBuffer out_buffer{static_cast<ULONG>(outgoing.size()), SECBUFFER_TOKEN, outgoing.data()};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
  SecBufferDesc input{SECBUFFER_VERSION, static_cast<ULONG>(in_count), in};
  ULONG attributes = 0;
  SEC_CHAR* target = host_is_address ? nullptr : host_text.data();
  const SECURITY_STATUS status = InitializeSecurityContextA(
      &credentials, first ? nullptr : &context, target, REQUESTS, 0, 0,
      in_count == 0 ? nullptr : &input, 0, first ? &context : nullptr, &out, &attributes, nullptr);
  if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) {
    have_context = true;
  }
  if (out_buffer.cbBuffer > 0 && out_buffer.pvBuffer != nullptr &&
      (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
       (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR) != 0)) &&
      !send_all(outgoing.data(), out_buffer.cbBuffer) && !FAILED(status)) {
    return SEC_E_INTERNAL_ERROR;
  }
  return status;
}

// The handshake once its last message is in: the record sizes, and the
// broker verified.
tls_platform::Step complete_handshake() {
  const SECURITY_STATUS status =
      QueryContextAttributesA(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (status != SEC_E_OK) {
    return fail_handshake(status);
  }
  if (sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer > outgoing.size() ||
      sizes.cbMaximumMessage == 0) {
    session_failed = true;
    tls_platform::note_failure(tls_platform::FAILURE_OTHER,
                               "records larger than this program takes");
    return tls_platform::STEP_FAILED;
  }
  refusal_alert = TLS1_ALERT_BAD_CERTIFICATE;
  if (!broker_verified()) {
    // The broker hears why, as from a client whose library verifies.
    SCHANNEL_ALERT_TOKEN alert{SCHANNEL_ALERT, TLS1_ALERT_FATAL, refusal_alert};
    SecBuffer buffer{sizeof alert, SECBUFFER_TOKEN, &alert};
    SecBufferDesc description{SECBUFFER_VERSION, 1, &buffer};
    if (ApplyControlToken(&context, &description) == SEC_E_OK) {
      initialize(false, nullptr, 0);
    }
    session_failed = true;
    return tls_platform::STEP_FAILED;
  }
  handshake_done = true;
  return tls_platform::STEP_DONE;
}

// ---- Records ----

// Decrypts the records in incoming until one gives bytes, or none whole
// is left: false after a failure; peer_closed at the close_notify.
bool decrypt_waiting() {
  if (stream_failed) {
    return false;
  }
  while (plain_start == plain_end && !peer_closed && incoming_length > 0) {
    const bool alert = incoming[0] == RECORD_ALERT;
    const std::size_t before = incoming_length;
    std::array<SecBuffer, 4> buffers{{
        {static_cast<ULONG>(incoming_length), SECBUFFER_DATA, incoming.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    SecBufferDesc description{SECBUFFER_VERSION, static_cast<ULONG>(buffers.size()),
                              buffers.data()};
    const SECURITY_STATUS status = DecryptMessage(&context, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      return true;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
      peer_closed = true;
      return true;
    }
    // Anything else ends the stream: an error, and a broker's request to
    // renegotiate (SEC_I_RENEGOTIATE), which this client does not do.
    if (status != SEC_E_OK) {
      session_failed = true;
      stream_failed = true;
      return false;
    }
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > plain.size()) {
        session_failed = true;
        stream_failed = true;
        return false;
      }
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        std::memcpy(plain.data(), buffer.pvBuffer, buffer.cbBuffer);
        plain_start = 0;
        plain_end = buffer.cbBuffer;
      }
    }
    keep_extra(buffers.data(), buffers.size());
    if (alert && plain_start == plain_end) {
      // Wine's Schannel gives the close_notify as an alert record that
      // decrypts to nothing, where Windows' says SEC_I_CONTEXT_EXPIRED
      // (and fails a fatal alert); in TLS 1.2 a record's type is in the
      // clear.
      peer_closed = true;
      return true;
    }
    if (plain_start == plain_end && incoming_length == before) {
      // Nothing taken and nothing given: the stream cannot go on.
      session_failed = true;
      stream_failed = true;
      return false;
    }
  }
  return true;
}

std::size_t take_plain(std::uint8_t* buffer, std::int32_t count, bool keep) {
  std::size_t length = plain_end - plain_start;
  if (length > static_cast<std::size_t>(count)) {
    length = static_cast<std::size_t>(count);
  }
  std::memcpy(buffer, plain.data() + plain_start, length);
  if (!keep) {
    plain_start += length;
  }
  return length;
}

} // namespace

namespace tls_platform {

bool available() {
  return true;
}

// A folder of hashed names is OpenSSL's way; Windows keeps its
// authorities in its store (--tls), and a file names them for one run.
bool takes_anchor_folder() {
  return false;
}

bool prepare(const LinkTls& settings) {
  if (!load_anchors(settings) || !load_client_certificate(settings)) {
    return false;
  }
  // TLS 1.2 and later only; verification is ours (manual validation), and
  // Schannel offers no certificate of the user's of its own accord.
  SCHANNEL_CRED schannel{};
  schannel.dwVersion = SCHANNEL_CRED_VERSION;
  schannel.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  schannel.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  if (client_certificate != nullptr) {
    schannel.cCreds = 1;
    schannel.paCred = &client_certificate;
  }
  // The package's name, in room of our own: the call takes it unconst.
  std::array<SEC_CHAR, 64> package{};
  std::snprintf(package.data(), package.size(), "%s", UNISP_NAME_A);
  const SECURITY_STATUS status =
      AcquireCredentialsHandleA(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr, &schannel,
                                nullptr, nullptr, &credentials, nullptr);
  if (status != SEC_E_OK) {
    note_status(FAILURE_OTHER, status);
    return false;
  }
  have_credentials = true;
  return true;
}

bool begin(const char* host) {
  handshake_done = false;
  session_failed = false;
  peer_closed = false;
  stream_failed = false;
  certificate_wanted = false;
  incoming_length = 0;
  plain_start = 0;
  plain_end = 0;
  std::snprintf(host_text.data(), host_text.size(), "%s", host);
  // The host as given, never unchecked: an address literal against the
  // certificate's addresses (and no SNI, which names DNS names only),
  // anything else as a DNS name.
  host_is_address = true;
  if (InetPtonA(AF_INET, host, host_address.data()) == 1) {
    host_address_length = 4;
  } else if (InetPtonA(AF_INET6, host, host_address.data()) == 1) {
    host_address_length = 16;
  } else {
    host_is_address = false;
    host_address_length = 0;
  }
  return have_credentials;
}

Step handshake_step() {
  if (!have_context) {
    const SECURITY_STATUS status = initialize(true, nullptr, 0);
    if (status != SEC_I_CONTINUE_NEEDED) {
      return fail_handshake(status);
    }
    return STEP_WANTS_READ;
  }
  for (;;) {
    const std::int32_t taken = take_from_socket();
    if (taken == TCP_FAILED && incoming_length == incoming.size()) {
      return fail_handshake(SEC_E_BUFFER_TOO_SMALL);
    }
    if (taken < 0) {
      // The TCP end, or a reset: the broker broke off the handshake.
      return ended_in_handshake();
    }
    if (incoming_length == 0) {
      return STEP_WANTS_READ;
    }
    if (read_broker_records().certificate_requested) {
      certificate_wanted = true;
    }
    std::array<SecBuffer, 2> in{{
        {static_cast<ULONG>(incoming_length), SECBUFFER_TOKEN, incoming.data()},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    const SECURITY_STATUS status = initialize(false, in.data(), in.size());
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (taken == 0) {
        return STEP_WANTS_READ;
      }
      continue;
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The broker asks for a client certificate and the run has none:
      // the handshake goes on without, and the broker decides; asked
      // again, Schannel will not go on.
      if (certificate_wanted) {
        return fail_handshake(SEC_E_NO_CREDENTIALS);
      }
      certificate_wanted = true;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      return fail_handshake(status);
    }
    keep_extra(in.data(), in.size());
    if (status == SEC_E_OK) {
      return complete_handshake();
    }
  }
}

std::int32_t read(std::uint8_t* buffer, std::int32_t count, bool keep) {
  for (;;) {
    if (!decrypt_waiting()) {
      return link_platform::RECEIVE_FAILED;
    }
    if (plain_start != plain_end) {
      return static_cast<std::int32_t>(take_plain(buffer, count, keep));
    }
    if (peer_closed) {
      return 0;
    }
    const std::int32_t taken = take_from_socket();
    if (taken == 0) {
      return link_platform::RECEIVE_AGAIN;
    }
    if (taken < 0) {
      // A TCP end without a close_notify: the stream was cut short.
      return link_platform::RECEIVE_FAILED;
    }
  }
}

std::int32_t write(const std::uint8_t* buffer, std::int32_t length) {
  std::size_t done = 0;
  const auto total = static_cast<std::size_t>(length);
  while (done < total) {
    std::size_t part = total - done;
    if (part > sizes.cbMaximumMessage) {
      part = sizes.cbMaximumMessage;
    }
    std::uint8_t* header = outgoing.data();
    std::uint8_t* data = header + sizes.cbHeader;
    std::memcpy(data, buffer + done, part);
    std::array<SecBuffer, 4> buffers{{
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, header},
        {static_cast<ULONG>(part), SECBUFFER_DATA, data},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, data + part},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    SecBufferDesc description{SECBUFFER_VERSION, static_cast<ULONG>(buffers.size()),
                              buffers.data()};
    if (EncryptMessage(&context, 0, &description, 0) != SEC_E_OK ||
        !send_all(outgoing.data(), static_cast<std::size_t>(buffers[0].cbBuffer) +
                                       buffers[1].cbBuffer + buffers[2].cbBuffer)) {
      session_failed = true;
      return -1;
    }
    done += part;
  }
  return length;
}

bool holds_bytes() {
  // Whole records not decrypted yet count: the socket may have nothing
  // more to say about them.
  if (plain_start == plain_end && whole_record_waits()) {
    decrypt_waiting();
  }
  return plain_start != plain_end || peer_closed || stream_failed;
}

void send_close_notify() {
  if (!handshake_done || session_failed) {
    return;
  }
  DWORD token = SCHANNEL_SHUTDOWN;
  SecBuffer buffer{sizeof token, SECBUFFER_TOKEN, &token};
  SecBufferDesc description{SECBUFFER_VERSION, 1, &buffer};
  if (ApplyControlToken(&context, &description) == SEC_E_OK) {
    initialize(false, nullptr, 0);
  }
}

void end() {
  if (have_context) {
    DeleteSecurityContext(&context);
    have_context = false;
  }
  if (have_credentials) {
    FreeCredentialsHandle(&credentials);
    have_credentials = false;
  }
  if (anchors != nullptr) {
    CertCloseStore(anchors, 0);
    anchors = nullptr;
  }
  free_client_certificate();
  handshake_done = false;
}

} // namespace tls_platform
