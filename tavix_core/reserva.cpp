/*
 * Finds backup URLs in a JSON index and builds Internet Archive login headers from a session kept
 * on disk. A header request goes from cabecalhos_sessao through the host check to detail::sessao,
 * which tries the scrambled file first and then the plain one. The index and the plain file are
 * read through detail::ler and its stamped cache, while the scrambled file is read and decoded on
 * each call. Session files are replaced whole by gravar_secreto. One mutex guards the cache and
 * another the fixed seeds, so calls may come from several threads.
 */
#include "tavix_core/reserva.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::reserva {

namespace {

using json = nlohmann::json;

// Mixed into the scrambling key; the same in every build that shares session files.
constexpr std::string_view SAL = "TAVIX-sessao-archive-v1";
// Adding or dropping a character by accident stops the build here. Any other salt gives another
// key, and scrambled files already on disk would no longer decode.
static_assert(SAL.size() == 23);

// The keys of a session, in the order the plain file shows them. proteger() copies these and
// nothing else, so the "_leia" note never reaches the scrambled file.
constexpr const char* CAMPOS[] = {"logged_in_user", "logged_in_sig", "s3_access_key", "s3_secret_key"};

constexpr const char* NOTA =
    "Preencha logged_in_user e logged_in_sig (os cookies de login da sua conta no archive.org) OU s3_access_key e "
    "s3_secret_key (as chaves em https://archive.org/account/s3.php). Este arquivo é o login da sua conta: não "
    "compartilhe com ninguém.";

// A parsed file with the stamps it had when read. The inode is part of them because gravar_secreto
// renames a new file over the old one, which can leave the size equal.
struct Cacheado {
    std::int64_t mtime = 0;
    std::uintmax_t tamanho = 0;
    std::uint64_t inode = 0;
    json valor;
};
// Guards the cache map. It is held for the lookup and the insertion but not while a file is
// parsed, so two threads may parse the same file and the later one's result stays.
std::mutex mutex_cache;
std::map<std::string, Cacheado> cache;

std::mutex mutex_sementes;
// While true, both seeds come from the two values below, and an empty old seed then means there is
// no old seed.
bool sementes_fixas = false;
std::string semente_atual_fixa;
std::optional<std::string> semente_antiga_fixa;

fs::path arquivo_sessao() { return paths::DATA_DIR / ARQUIVO_SESSAO; }
fs::path arquivo_protegido() { return paths::DATA_DIR / ARQUIVO_PROTEGIDO; }
fs::path arquivo_indice() { return paths::DATA_DIR / ARQUIVO_INDICE; }

using texto::minusculas;


// A missing key, a null or a number comes back as empty text, so callers have one case to test for
// "not filled in".
std::string campo(const json& s, const char* k) {
    if (!s.is_object()) return "";
    auto it = s.find(k);
    if (it == s.end() || !it->is_string()) return "";
    return texto::aparar_ascii(it->get<std::string>());
}

// Returns the 32 raw bytes, not hex text; embaralhar counts on that length for its blocks.
std::string sha256(std::string_view dados) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(dados.data(), dados.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), n);
}

std::string base64(const std::string& dados) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 8 + 1 = 9, cut back to 8 below.
    std::string r(4 * ((dados.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                            reinterpret_cast<const unsigned char*>(dados.data()), static_cast<int>(dados.size()));
    r.resize(static_cast<std::size_t>(n));
    return r;
}

// Blank input is valid and gives empty text; none means malformed input.
std::optional<std::string> de_base64(std::string texto) {
    texto.erase(std::remove_if(texto.begin(), texto.end(), [](unsigned char c) { return std::isspace(c); }),
                texto.end());
    if (texto.size() % 4 != 0) return std::nullopt;
    if (texto.empty()) return std::string();
    std::string r(texto.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                            reinterpret_cast<const unsigned char*>(texto.data()), static_cast<int>(texto.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "TQ=="
    // decodes to n = 3 with pad = 2, which leaves 1 byte.
    std::size_t pad = 0;
    if (texto.back() == '=') ++pad;
    if (texto.size() >= 2 && texto[texto.size() - 2] == '=') ++pad;
    r.resize(static_cast<std::size_t>(n) - pad);
    return r;
}

// Whole-file write through a private temporary file (mode 0600) renamed over the target.
void gravar_secreto(const fs::path& alvo, const std::string& conteudo) {
    fs::create_directories(alvo.parent_path());
    // The temporary file sits beside the target because a rename cannot cross file systems.
    // mkostemp replaces the X's inside modelo, which from then on holds the real name.
    std::string modelo = (alvo.parent_path() / (alvo.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("não foi possível gravar", alvo, std::error_code(errno, std::generic_category()));
    ::fchmod(fd, 0600);
    const char* d = conteudo.data();
    std::size_t resto = conteudo.size();
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (resto > 0) {
        ssize_t w = ::write(fd, d, resto);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close and unlink may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(modelo.c_str());
            throw fs::filesystem_error("não foi possível gravar", alvo, std::error_code(e, std::generic_category()));
        }
        d += w;
        resto -= static_cast<std::size_t>(w);
    }
    ::close(fd);
    std::error_code ec;
    // The rename swaps the file in one step: a reader sees the old content or the new, and after a
    // failure the old file is still in place.
    fs::rename(modelo, alvo, ec);
    if (ec) {
        ::unlink(modelo.c_str());
        throw fs::filesystem_error("não foi possível gravar", alvo, ec);
    }
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw.
std::string texto_json(const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Starting from the template keeps the note first and the fields in their usual order.
nlohmann::ordered_json modelo_com(const json& sessao) {
    nlohmann::ordered_json m = modelo_sessao();
    for (const char* k : CAMPOS) m[k] = campo(sessao, k);
    return m;
}

// One filled field is enough here, even half of a pair, although cabecalhos_sessao needs a
// complete pair to send anything.
bool tem_algum_campo(const json& s) {
    for (const char* k : CAMPOS)
        if (!campo(s, k).empty()) return true;
    return false;
}

// The 48-bit address of the first network card (in interface index order), as a number.
std::optional<std::string> endereco_da_placa() {
    std::error_code ec;
    std::vector<std::pair<int, std::uint64_t>> placas;
    // With ec, a missing directory simply yields no cards. Advancing the iterator can still throw,
    // which semente_antiga catches.
    for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
        if (e.path().filename() == "lo") continue;
        std::ifstream fa(e.path() / "address"), fi(e.path() / "ifindex");
        std::string mac;
        int indice = 0;
        if (!(fa >> mac) || !(fi >> indice)) continue;
        std::uint64_t v = 0;
        int digitos = 0;
        for (char c : mac) {
            if (c == ':') continue;
            int h = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                               : -1;
            if (h < 0) {
                digitos = -1;
                break;
            }
            // Each hex digit shifts the number by four bits: 00:00:00:00:01:0a becomes 266, and
            // the seed is the decimal text "266".
            v = v * 16 + static_cast<std::uint64_t>(h);
            ++digitos;
        }
        // Twelve digits are 48 bits. Longer addresses may have wrapped v, but their digit count
        // rejects them here.
        if (digitos != 12 || v == 0) continue;
        placas.emplace_back(indice, v);
    }
    if (placas.empty()) return std::nullopt;
    // Directory order is unspecified; sorting by interface index makes the choice repeatable.
    std::sort(placas.begin(), placas.end());
    return std::to_string(placas.front().second);
}

}  // namespace

nlohmann::ordered_json modelo_sessao() {
    nlohmann::ordered_json m;
    m["_leia"] = NOTA;
    for (const char* k : CAMPOS) m[k] = "";
    return m;
}

// The exact system name wins over its lower-case form. When the exact entry exists but lacks the
// file, the lower-case one is not tried.
std::vector<std::string> urls_reserva(const std::string& system, const std::string& storage_file) {
    std::vector<std::string> r;
    try {
        json indice = detail::ler(arquivo_indice());
        const json* entrada = nullptr;
        if (indice.contains(system))
            entrada = &indice[system];
        else if (std::string m = minusculas(system); indice.contains(m))
            entrada = &indice[m];
        if (!entrada || !entrada->is_object() || !entrada->contains(storage_file)) return r;
        const json& lista = (*entrada)[storage_file];
        if (!lista.is_array()) return r;
        for (const auto& u : lista) {
            if (u.is_string() && u.get<std::string>().rfind("http", 0) == 0) r.push_back(u.get<std::string>());
        }
    } catch (...) {
        // An error midway drops the URLs gathered so far, so the caller gets the whole list or
        // none.
        r.clear();
    }
    return r;
}

bool e_archive(const std::string& url) {
    std::string host = http::host_de(url);
    std::string dominio = DOMINIO_ARCHIVE;
    if (host == dominio) return true;
    // The dot in front of the domain matters: "ia800.archive.org" passes and "notarchive.org" does
    // not. The size test also turns away a bare ".archive.org".
    return host.size() > dominio.size() + 1 && host.compare(host.size() - dominio.size() - 1, std::string::npos,
                                                            "." + dominio) == 0;
}

http::Cabecalhos cabecalhos_sessao(const std::string& url) {
    http::Cabecalhos h;
    try {
        // Checked before the session is read, so account secrets are never attached to a request
        // for another host.
        if (!e_archive(url)) return h;
        json s = detail::sessao();
        std::string user = campo(s, "logged_in_user"), sig = campo(s, "logged_in_sig");
        std::string acesso = campo(s, "s3_access_key"), segredo = campo(s, "s3_secret_key");
        // Each pair counts only when both halves are filled; half a pair adds no header.
        if (!user.empty() && !sig.empty()) h.emplace_back("Cookie", "logged-in-user=" + user + "; logged-in-sig=" + sig);
        if (!acesso.empty() && !segredo.empty()) h.emplace_back("Authorization", "LOW " + acesso + ":" + segredo);
    } catch (...) {
        h.clear();
    }
    return h;
}

// Builds the headers for the root address without any network access, so it tells that a complete
// pair is present, not that the site accepts it.
bool tem_sessao() { return !cabecalhos_sessao(RAIZ_ARCHIVE).empty(); }

bool proteger() {
    try {
        json plano = detail::ler(arquivo_sessao());
        // An untouched template stops here and cannot overwrite a session already scrambled.
        if (!tem_algum_campo(plano)) return false;
        json s = json::object();
        for (const char* k : CAMPOS) s[k] = campo(plano, k);
        // Written before the plain file is removed: if this throws, the user's file is still
        // there.
        detail::gravar_protegida(s);
        std::error_code ec;
        fs::remove(arquivo_sessao(), ec);
        // ler() kept the plain session in memory; this drops it.
        detail::limpar_cache();
        return true;
    } catch (...) {
        paths::log(paths::tag::RESERVA, "não foi possível proteger a sessão do archive.org");
        return false;
    }
}

// The scrambled file stays and sessao() still prefers it, so edits to the plain file take effect
// once proteger() has run. The path is returned even when writing failed.
fs::path revelar_para_edicao() {
    fs::path p = arquivo_sessao();
    try {
        gravar_secreto(p, texto_json(modelo_com(detail::sessao())));
    } catch (...) {
        paths::log(paths::tag::RESERVA, "não foi possível gravar o arquivo de sessão para edição");
    }
    detail::limpar_cache();
    return p;
}

fs::path garantir_modelo_sessao() {
    fs::path p = arquivo_sessao();
    try {
        std::error_code ec;
        // Either file is enough to skip the template, so a user whose session is scrambled does
        // not get an empty plain file again.
        if (!fs::exists(p, ec) && !fs::exists(arquivo_protegido(), ec)) gravar_secreto(p, texto_json(modelo_sessao()));
    } catch (...) {
        paths::log(paths::tag::RESERVA, "não foi possível criar o modelo do arquivo de sessão");
    }
    return p;
}

namespace detail {

// Not a pure read: when the old seed opens the scrambled file, ler_sessao_protegida rewrites it.
json sessao() {
    json protegida = ler_sessao_protegida();
    if (protegida.is_object() && !protegida.empty()) return protegida;
    json plano = ler(arquivo_sessao());
    if (plano.is_object()) return plano;
    return json::object();
}

// The key is SHA-256 of salt and seed, and stream block n is SHA-256 of the key followed by n in 8
// bytes. For 40 bytes of data, block 0 covers the first 32 and block 1 the other 8. Changing any
// part of this makes existing files unreadable.
std::string embaralhar(std::string_view dados, std::string_view semente) {
    std::string chave = sha256(std::string(SAL) + std::string(semente));
    std::string r(dados);
    std::string bloco_entrada = chave + std::string(8, '\0');
    for (std::uint64_t bloco = 0; bloco * 32 < r.size(); ++bloco) {
        // The counter goes in with its highest byte first: block 258 ends in the bytes 1 and 2.
        for (int i = 0; i < 8; ++i) bloco_entrada[chave.size() + static_cast<std::size_t>(i)] =
            static_cast<char>((bloco >> (56 - 8 * i)) & 0xFF);
        std::string fluxo = sha256(bloco_entrada);
        for (std::size_t k = 0; k < 32 && bloco * 32 + k < r.size(); ++k)
            r[bloco * 32 + k] = static_cast<char>(r[bloco * 32 + k] ^ fluxo[k]);
    }
    return r;
}

// The result must stay the same between runs, since a file written under one seed does not open
// under another.
std::string semente_atual() {
    {
        std::lock_guard<std::mutex> g(mutex_sementes);
        if (sementes_fixas) return semente_atual_fixa;
    }
    if (auto id = plataforma::device_id_maquina(); id && !id->empty()) return *id;
    // No machine id: the host name, which survives restarts.
    char nome[256] = {0};
    // The size passed leaves the last byte of the zeroed buffer alone, so even a truncated name
    // ends in NUL.
    if (::gethostname(nome, sizeof nome - 1) == 0 && nome[0]) return std::string("sem-id:") + nome;
    return "sem-id";
}

std::optional<std::string> semente_antiga() {
    {
        std::lock_guard<std::mutex> g(mutex_sementes);
        if (sementes_fixas) return semente_antiga_fixa;
    }
    try {
        return endereco_da_placa();
    } catch (...) {
        return std::nullopt;
    }
}

// Holds for the rest of the process: nothing sets sementes_fixas back to false.
void definir_sementes(std::string atual, std::optional<std::string> antiga) {
    std::lock_guard<std::mutex> g(mutex_sementes);
    sementes_fixas = true;
    semente_atual_fixa = std::move(atual);
    semente_antiga_fixa = std::move(antiga);
}

// Base64 goes on last, so the file on disk is plain ASCII text.
void gravar_protegida(const json& sessao, const std::optional<std::string>& semente) {
    std::string texto = sessao.dump(-1, ' ', false, json::error_handler_t::replace);
    gravar_secreto(arquivo_protegido(), base64(embaralhar(texto, semente ? *semente : semente_atual())));
}

json ler_sessao_protegida() {
    std::string conteudo;
    try {
        std::ifstream f(arquivo_protegido(), std::ios::binary);
        if (!f) return json::object();
        std::stringstream s;
        s << f.rdbuf();
        conteudo = s.str();
    } catch (...) {
        return json::object();
    }
    auto bruto = de_base64(conteudo);
    if (!bruto) return json::object();
    // The current seed goes first, so the older one matters only for files the current one cannot
    // open.
    std::vector<std::pair<std::string, bool>> tentativas{{semente_atual(), true}};
    if (auto antiga = semente_antiga()) tentativas.emplace_back(*antiga, false);
    for (const auto& [semente, atual] : tentativas) {
        auto lido = leitura_json::ler(embaralhar(*bruto, semente));
        // A wrong seed yields bytes that do not parse as a JSON object, so the parse doubles as
        // the test of the seed.
        if (!lido || !lido->is_object()) continue;
        json v = std::move(*lido);
        // The older seed worked: the file is written again under the current one, so the next read
        // succeeds at the first attempt. A write error is ignored because the session is already
        // in hand.
        if (!atual) {
            try {
                gravar_protegida(v);
            } catch (...) {
            }
        }
        return v;
    }
    return json::object();
}

json ler(const fs::path& arquivo) {
    struct stat st {};
    if (::stat(arquivo.c_str(), &st) != 0) return json::object();
    // Nanoseconds, so two edits within the same second can still differ: 2 s and 5 ns give
    // 2000000005.
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::string chave = arquivo.string();
    {
        std::lock_guard<std::mutex> g(mutex_cache);
        auto it = cache.find(chave);
        if (it != cache.end() && it->second.mtime == mtime && it->second.tamanho == static_cast<std::uintmax_t>(st.st_size) &&
            it->second.inode == static_cast<std::uint64_t>(st.st_ino))
            return it->second.valor;
    }
    // A broken file counts as an empty object and is cached as such, so it is not parsed again
    // until its stamps change. A missing file returned earlier and is not cached.
    json v = json::object();
    try {
        std::ifstream f(arquivo, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        auto lido = leitura_json::ler(s.str());
        v = lido && lido->is_object() ? std::move(*lido) : json::object();
    } catch (...) {
        v = json::object();
    }
    std::lock_guard<std::mutex> g(mutex_cache);
    // The stamps were taken before reading. If the file was replaced in between, they no longer
    // match it and the next call reads it again.
    cache[chave] = Cacheado{mtime, static_cast<std::uintmax_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino), v};
    return v;
}

// Drops the backup index as well as the plain session; the next ler() of each parses it anew.
void limpar_cache() {
    std::lock_guard<std::mutex> g(mutex_cache);
    cache.clear();
}

}  // namespace detail

}  // namespace tavix::reserva
