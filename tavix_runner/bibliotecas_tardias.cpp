// TAVIX Runner binds OpenSSL, libzip and libarchive when it first calls one of their
// functions, not when it starts. Loading and relocating them (libcrypto alone has some twenty
// thousand relocations; libarchive brings a dozen libraries, ICU's among them) is a large
// share of the program's start, and the runner that launches an installed game calls none:
// they serve downloads (TLS, MD5), archives and save backups.
//
// Each function the core calls is defined here under its own name with the signature of the
// library's header (the compiler refuses any that differs) and forwards to the library's
// function, looked up once. The executable links this file first and the libraries
// --as-needed, so every call lands here and neither library is among the ones loaded at
// start. The tests and the launcher link the libraries as usual and never see this file.
//
// A library that cannot be opened ends the program with code 1 and a line on standard error,
// as an error that escapes does; before, the program did not start at all.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

#ifndef TAVIX_BIBLIOTECA_CRYPTO
// The guard lets a build put another name in place of this default. The name carries its interface
// number, so it is the run-time library and not the unnumbered link that usually comes with
// development packages. Keep that number in line with the headers compiled against: the compiler
// checks signatures, but at run time a function is found by its name alone.
#define TAVIX_BIBLIOTECA_CRYPTO "libcrypto.so.3"
#endif
#ifndef TAVIX_BIBLIOTECA_SSL
// libssl brings in the libcrypto it was linked with, so this number must go with the one above.
// Objects made through one library are handed to the other, as an X509_STORE from X509_STORE_new
// is to SSL_CTX_set_cert_store, and two different libcryptos in one process would not agree on
// them.
#define TAVIX_BIBLIOTECA_SSL "libssl.so.3"
#endif
#ifndef TAVIX_BIBLIOTECA_ZIP
// A name without a slash makes the loader search its usual folders; a build that defines this as a
// full path opens exactly that file.
#define TAVIX_BIBLIOTECA_ZIP "libzip.so.4"
#endif
#ifndef TAVIX_BIBLIOTECA_ARCHIVE
// The number is that of the shared library's interface, not of the libarchive release.
#define TAVIX_BIBLIOTECA_ARCHIVE "libarchive.so.13"
#endif

// Both kinds of failure end here: abrir passes the name of a library, procurar the name of a
// function, so the message may name either. It does not return, which is why the callers have no
// path for a null handle or pointer. A null detail is printed as "?", since dlerror may have
// nothing to say.
[[noreturn]] void sem_biblioteca(const char* biblioteca, const char* detalhe) {
    std::fprintf(stderr, "TAVIX Runner: não foi possível carregar %s: %s\n", biblioteca,
                 detalhe ? detalhe : "?");
    // _Exit need not flush stdio, so the line is pushed out first in case stderr was given a
    // buffer.
    std::fflush(stderr);
    // _Exit and not exit: this can run on any thread and in the middle of a static's initialiser,
    // and exit would destroy global objects that other threads still use.
    std::_Exit(1);
}

// The library's handle, opened on first use (thread-safe: a function-local static).
template <int N>
void* abrir(const char* nome) {
    // The static belongs to one value of N, and the name counts only in the call that initialises
    // it. After abrir<0>("libcrypto.so.3"), a call abrir<0>("other.so") would still return
    // libcrypto's handle.
    static void* const h = [nome] {
        // RTLD_NOW resolves the functions the library needs while it opens, so one that is missing
        // is reported here and not in the middle of a download. RTLD_LOCAL keeps its symbols from
        // serving libraries loaded later.
        void* p = ::dlopen(nome, RTLD_NOW | RTLD_LOCAL);
        // dlerror describes the latest dl failure and clears it when read, so it is read before
        // any other dl call.
        if (!p) sem_biblioteca(nome, ::dlerror());
        return p;
    }();
    // The handle is not closed: the forwarders keep function pointers into the library until the
    // program ends.
    return h;
}

// The number is the key of the handle and must differ for each library. If two shared 0, the
// second would get the handle of whichever was opened first, and its functions would not be found
// there.
void* libcrypto() { return abrir<0>(TAVIX_BIBLIOTECA_CRYPTO); }
// The forwarders take these functions by name and call them inside the initialiser of a static, so
// a library is opened at the first call of one of its functions.
void* libssl() { return abrir<1>(TAVIX_BIBLIOTECA_SSL); }
void* libzip() { return abrir<2>(TAVIX_BIBLIOTECA_ZIP); }
void* libarchive() { return abrir<3>(TAVIX_BIBLIOTECA_ARCHIVE); }

// F is the pointer type taken from the library's header. Nothing at run time confirms that the
// symbol found has that type.
template <typename F>
F procurar(void* biblioteca, const char* simbolo) {
    // The search starts from this handle, not from the whole program. A program-wide search could
    // find the forwarder of the same name defined here, which would then call itself without end.
    void* p = ::dlsym(biblioteca, simbolo);
    // An installed library that lacks the function ends the program at the first call of that
    // function, not when the library is opened. Null can be read as "not found" because no
    // function has a null address.
    if (!p) sem_biblioteca(simbolo, ::dlerror());
    // dlsym returns an object pointer; turning it into a function pointer is something POSIX
    // systems support, though C++ leaves it to the platform.
    return reinterpret_cast<F>(p);
}

// The general template has no body on purpose of use: a type that the specialisation does not
// match stops the build. A variadic function is such a type, so archive_set_error cannot go
// through the macro and is written by hand at the end.
template <typename F>
struct Retorno;
// Takes the result type out of a function pointer, so a forwarder states its parameters alone. For
// SSL_connect, of type int (*)(SSL*), R is int and A is SSL*.
template <typename R, typename... A>
struct Retorno<R (*)(A...)> {
    using Tipo = R;
};

}  // namespace

// One forwarder: `biblioteca` is libcrypto, libssl, libzip or libarchive; `params` the parameter list with names,
// `args` the same names in a call.
#define TAVIX_REPASSE(biblioteca, nome, params, args)                           \
    extern "C" Retorno<decltype(&::nome)>::Tipo nome params {                  \
        static const auto real = procurar<decltype(&::nome)>(biblioteca(), #nome); \
        return real args;                                                       \
    }

// ---- libcrypto ----
TAVIX_REPASSE(libcrypto, ERR_clear_error, (void), ())
TAVIX_REPASSE(libcrypto, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
TAVIX_REPASSE(libcrypto, ERR_peek_last_error, (void), ())
TAVIX_REPASSE(libcrypto, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
TAVIX_REPASSE(libcrypto, EVP_DecodeFinal, (EVP_ENCODE_CTX * c, unsigned char* out, int* outl),
              (c, out, outl))
TAVIX_REPASSE(libcrypto, EVP_DecodeInit, (EVP_ENCODE_CTX * c), (c))
TAVIX_REPASSE(libcrypto, EVP_DecodeUpdate,
              (EVP_ENCODE_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl),
              (c, out, outl, in, inl))
TAVIX_REPASSE(libcrypto, EVP_Digest,
              (const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl),
              (data, count, md, size, type, impl))
TAVIX_REPASSE(libcrypto, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* s),
              (c, md, s))
TAVIX_REPASSE(libcrypto, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* type, ENGINE* impl),
              (c, type, impl))
TAVIX_REPASSE(libcrypto, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t cnt), (c, d, cnt))
TAVIX_REPASSE(libcrypto, EVP_ENCODE_CTX_free, (EVP_ENCODE_CTX * c), (c))
TAVIX_REPASSE(libcrypto, EVP_ENCODE_CTX_new, (void), ())
TAVIX_REPASSE(libcrypto, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
TAVIX_REPASSE(libcrypto, EVP_MD_CTX_copy_ex, (EVP_MD_CTX * out, const EVP_MD_CTX* in), (out, in))
TAVIX_REPASSE(libcrypto, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))
TAVIX_REPASSE(libcrypto, EVP_MD_CTX_new, (void), ())
TAVIX_REPASSE(libcrypto, EVP_md5, (void), ())
TAVIX_REPASSE(libcrypto, EVP_sha1, (void), ())
TAVIX_REPASSE(libcrypto, EVP_sha256, (void), ())
TAVIX_REPASSE(libcrypto, OPENSSL_sk_num, (const OPENSSL_STACK* s), (s))
TAVIX_REPASSE(libcrypto, OPENSSL_sk_value, (const OPENSSL_STACK* s, int i), (s, i))
TAVIX_REPASSE(libcrypto, RAND_bytes, (unsigned char* buf, int num), (buf, num))
TAVIX_REPASSE(libcrypto, X509_OBJECT_get_type, (const X509_OBJECT* a), (a))
TAVIX_REPASSE(libcrypto, X509_STORE_get0_objects, (const X509_STORE* v), (v))
TAVIX_REPASSE(libcrypto, X509_STORE_load_file, (X509_STORE * c, const char* file), (c, file))
TAVIX_REPASSE(libcrypto, X509_STORE_new, (void), ())
TAVIX_REPASSE(libcrypto, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM * p, unsigned int f),
              (p, f))
TAVIX_REPASSE(libcrypto, X509_verify_cert_error_string, (long n), (n))

// ---- libssl ----
TAVIX_REPASSE(libssl, SSL_CTX_free, (SSL_CTX * c), (c))
TAVIX_REPASSE(libssl, SSL_CTX_get0_param, (SSL_CTX * c), (c))
TAVIX_REPASSE(libssl, SSL_CTX_get_cert_store, (const SSL_CTX* c), (c))
TAVIX_REPASSE(libssl, SSL_CTX_get_verify_mode, (const SSL_CTX* c), (c))
TAVIX_REPASSE(libssl, SSL_CTX_new, (const SSL_METHOD* m), (m))
TAVIX_REPASSE(libssl, SSL_CTX_set1_cert_store, (SSL_CTX * c, X509_STORE* s), (c, s))
TAVIX_REPASSE(libssl, SSL_CTX_set_cert_store, (SSL_CTX * c, X509_STORE* s), (c, s))
TAVIX_REPASSE(libssl, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c))
TAVIX_REPASSE(libssl, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb))
TAVIX_REPASSE(libssl, SSL_connect, (SSL * s), (s))
TAVIX_REPASSE(libssl, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))
TAVIX_REPASSE(libssl, SSL_free, (SSL * s), (s))
TAVIX_REPASSE(libssl, SSL_get_error, (const SSL* s, int ret), (s, ret))
TAVIX_REPASSE(libssl, SSL_get_verify_result, (const SSL* s), (s))
TAVIX_REPASSE(libssl, SSL_new, (SSL_CTX * c), (c))
TAVIX_REPASSE(libssl, SSL_set1_host, (SSL * s, const char* host), (s, host))
TAVIX_REPASSE(libssl, SSL_set_fd, (SSL * s, int fd), (s, fd))
TAVIX_REPASSE(libssl, SSL_shutdown, (SSL * s), (s))
TAVIX_REPASSE(libssl, TLS_client_method, (void), ())

// ---- libzip ----
TAVIX_REPASSE(libzip, zip_close, (zip_t * z), (z))
TAVIX_REPASSE(libzip, zip_discard, (zip_t * z), (z))
TAVIX_REPASSE(libzip, zip_error_code_system, (const zip_error_t* e), (e))
TAVIX_REPASSE(libzip, zip_error_code_zip, (const zip_error_t* e), (e))
TAVIX_REPASSE(libzip, zip_error_fini, (zip_error_t * e), (e))
TAVIX_REPASSE(libzip, zip_error_init_with_code, (zip_error_t * e, int c), (e, c))
TAVIX_REPASSE(libzip, zip_error_strerror, (zip_error_t * e), (e))
TAVIX_REPASSE(libzip, zip_error_system_type, (const zip_error_t* e), (e))
TAVIX_REPASSE(libzip, zip_fclose, (zip_file_t * f), (f))
TAVIX_REPASSE(libzip, zip_file_extra_field_get_by_id,
              (zip_t * z, zip_uint64_t i, zip_uint16_t id, zip_uint16_t n, zip_uint16_t* tamanho, zip_flags_t fl),
              (z, i, id, n, tamanho, fl))
TAVIX_REPASSE(libzip, zip_file_add, (zip_t * z, const char* n, zip_source_t* s, zip_flags_t fl),
              (z, n, s, fl))
TAVIX_REPASSE(libzip, zip_file_get_error, (zip_file_t * f), (f))
TAVIX_REPASSE(libzip, zip_file_get_external_attributes,
              (zip_t * z, zip_uint64_t i, zip_flags_t fl, zip_uint8_t* sistema, zip_uint32_t* atributos),
              (z, i, fl, sistema, atributos))
TAVIX_REPASSE(libzip, zip_file_strerror, (zip_file_t * f), (f))
TAVIX_REPASSE(libzip, zip_fopen_index, (zip_t * z, zip_uint64_t i, zip_flags_t fl), (z, i, fl))
TAVIX_REPASSE(libzip, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n), (f, buf, n))
TAVIX_REPASSE(libzip, zip_get_error, (zip_t * z), (z))
TAVIX_REPASSE(libzip, zip_get_name, (zip_t * z, zip_uint64_t i, zip_flags_t fl), (z, i, fl))
TAVIX_REPASSE(libzip, zip_get_num_entries, (zip_t * z, zip_flags_t fl), (z, fl))
TAVIX_REPASSE(libzip, zip_open, (const char* n, int fl, int* erro), (n, fl, erro))
TAVIX_REPASSE(libzip, zip_register_progress_callback_with_state,
              (zip_t * z, double precisao, zip_progress_callback cb, void (*liberar)(void*),
               void* estado),
              (z, precisao, cb, liberar, estado))
TAVIX_REPASSE(libzip, zip_set_default_password, (zip_t * z, const char* senha), (z, senha))
TAVIX_REPASSE(libzip, zip_set_file_compression,
              (zip_t * z, zip_uint64_t i, zip_int32_t metodo, zip_uint32_t nivel),
              (z, i, metodo, nivel))
TAVIX_REPASSE(libzip, zip_source_file,
              (zip_t * z, const char* n, zip_uint64_t inicio, zip_int64_t tamanho),
              (z, n, inicio, tamanho))
TAVIX_REPASSE(libzip, zip_source_free, (zip_source_t * s), (s))
TAVIX_REPASSE(libzip, zip_stat_index, (zip_t * z, zip_uint64_t i, zip_flags_t fl, zip_stat_t* st),
              (z, i, fl, st))
TAVIX_REPASSE(libzip, zip_stat_init, (zip_stat_t * st), (st))
TAVIX_REPASSE(libzip, zip_strerror, (zip_t * z), (z))

// ---- libarchive ----
TAVIX_REPASSE(libarchive, archive_entry_filetype, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_hardlink, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_hardlink_utf8, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_is_encrypted, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_mtime, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_mtime_is_set, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_mtime_nsec, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_pathname, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_pathname_utf8, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_perm, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_size, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_size_is_set, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_symlink, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_entry_symlink_utf8, (struct archive_entry * e), (e))
TAVIX_REPASSE(libarchive, archive_error_string, (struct archive * a), (a))
TAVIX_REPASSE(libarchive, archive_read_data_block,
              (struct archive * a, const void** bloco, size_t* tamanho, la_int64_t* posicao),
              (a, bloco, tamanho, posicao))
TAVIX_REPASSE(libarchive, archive_read_data_skip, (struct archive * a), (a))
TAVIX_REPASSE(libarchive, archive_read_free, (struct archive * a), (a))
TAVIX_REPASSE(libarchive, archive_read_has_encrypted_entries, (struct archive * a), (a))
TAVIX_REPASSE(libarchive, archive_read_new, (void), ())
TAVIX_REPASSE(libarchive, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e))
TAVIX_REPASSE(libarchive, archive_read_open1, (struct archive * a), (a))
TAVIX_REPASSE(libarchive, archive_read_set_callback_data, (struct archive * a, void* d), (a, d))
TAVIX_REPASSE(libarchive, archive_read_set_read_callback, (struct archive * a, archive_read_callback* f),
              (a, f))
TAVIX_REPASSE(libarchive, archive_read_set_seek_callback, (struct archive * a, archive_seek_callback* f),
              (a, f))
TAVIX_REPASSE(libarchive, archive_read_set_skip_callback, (struct archive * a, archive_skip_callback* f),
              (a, f))
TAVIX_REPASSE(libarchive, archive_read_support_format_7zip, (struct archive * a), (a))
TAVIX_REPASSE(libarchive, archive_read_support_format_zip_seekable, (struct archive * a), (a))

// A variadic function cannot pass its arguments on: the message is formatted here and handed
// over whole.
extern "C" void archive_set_error(struct archive* a, int erro, const char* formato, ...) {
    // The same one-time lookup that the macro writes for the other functions.
    static const auto real = procurar<decltype(&::archive_set_error)>(libarchive(), "archive_set_error");
    // Room for 1023 bytes and the terminator: a message of 1500 bytes loses its last 477. It
    // starts empty so that it is a valid string even when there is no format.
    char mensagem[1024] = "";
    // libarchive accepts a null format, which leaves the archive without a message text, but
    // vsnprintf does not accept one.
    if (formato) {
        std::va_list args;
        va_start(args, formato);
        // vsnprintf cuts what does not fit and still ends the text with a zero byte.
        std::vsnprintf(mensagem, sizeof mensagem, formato, args);
        va_end(args);
    }
    // The finished text goes as an argument of "%s", not as the format: a file name in it such as
    // "100%new.zip" would otherwise be read as a conversion. A null format is passed on as null,
    // and the empty text beside it is then unused.
    real(a, erro, formato ? "%s" : nullptr, mensagem);
}
