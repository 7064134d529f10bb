/*
 * Installs a brand's collection package over the application folder and reports, brand by brand,
 * whether it is installed, which variant was taken and how large the two packages are. An install
 * locks the package, asks the proxy for its addresses, downloads and checks the ZIP in a work
 * folder, extracts it and then records the result in the settings store. Two settings per brand
 * carry the state between runs, the variant taken and a marker for an unfinished extraction, and
 * the status functions read both. Sizes come from one proxy listing held in memory behind a mutex,
 * with the fixed figures of the brand table as fallback.
 */
#include "tavix_core/coletaneas.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/http.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/telemetria.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::coletaneas {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* TAG = "COLECOES";

// Guards tamanhos_guardados. An empty optional means the proxy has not been asked yet; an empty
// map means it was asked and gave nothing usable, which still counts as an answer.
std::mutex trava_tamanhos;
std::optional<std::map<std::string, std::int64_t>> tamanhos_guardados;

// The pointer refers to an element of the constant table, so it stays valid and nobody frees it.
// An unknown id gives nullptr, which callers must test.
const Marca* achar(const std::string& id) {
    for (const auto& m : MARCAS) {
        if (id == m.id) return &m;
    }
    return nullptr;
}

std::string chave_da_variante(const std::string& marca) { return "colecao." + marca; }
// Set while a package is being extracted over the application folder, cleared with the
// variant once every file is in place: a collection whose extraction was stopped is not
// installed, whatever its files on the disk say.
std::string chave_da_extracao(const std::string& marca) { return "colecao." + marca + ".extraindo"; }

// A non-null marker means an extraction began and was not recorded as finished. When the setting
// cannot be read the answer is false, so the decision falls to the variant and the probe folder.
bool extracao_pendente(const std::string& marca) {
    try {
        return !db::get_setting(chave_da_extracao(marca)).is_null();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("estado da extração ilegível: ") + e.what());
        return false;
    }
}

// Text is returned as stored and any other non-null value as its JSON text, so true becomes "true"
// and still counts as a recorded variant in instalada(). An absent or unreadable setting gives an
// empty string.
std::string variante(const std::string& marca) {
    try {
        const json v = db::get_setting(chave_da_variante(marca));
        if (v.is_string()) return v.get<std::string>();
        if (!v.is_null()) return v.dump();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("variante ilegível: ") + e.what());
    }
    return {};
}

std::string endereco_do_instalador(const std::vector<std::pair<std::string, std::string>>& parametros) {
    const auto [base, key] = proxy_client::base_and_key();
    std::vector<std::pair<std::string, std::string>> p{{"key", key}};
    p.insert(p.end(), parametros.begin(), parametros.end());
    return base + "/installer_links.php?" + http::consulta(p);
}

struct Enderecos {
    std::vector<std::string> urls;
    std::optional<std::string> md5;
};

// The package's addresses (storage first, then the mirror) and the MD5 the proxy knows.
// The installer-links request is the proxy client's, read whole here for its `md5`.
Enderecos enderecos_do_pacote(const std::string& pacote) {
    // The ProxyErrors thrown inside this block are caught by its own handler, so an "error" reply,
    // a reply without links and a ProxyError from the request all lead to the same mirror lookup.
    // Other exceptions pass straight through.
    try {
        const json r = proxy_client::get_json(endereco_do_instalador({{"file", pacote}, {"refresh", "1"}}),
                                              std::chrono::seconds(60));
        if (r.is_object() && r.contains("error")) {
            const auto& e = r["error"];
            throw proxy_client::ProxyError(e.is_string() ? e.get<std::string>() : e.dump());
        }
        Enderecos d;
        // The order matters: instalar() takes the first address, so "mirror" is used only when
        // "url" is missing, empty or not text.
        for (const char* k : {"url", "mirror"}) {
            if (r.is_object() && r.contains(k) && r[k].is_string() && !r[k].get<std::string>().empty()) {
                d.urls.push_back(r[k].get<std::string>());
            }
        }
        if (r.is_object() && r.contains("md5") && r["md5"].is_string()) {
            const std::string m = texto::aparar_ascii(r["md5"].get<std::string>());
            if (!m.empty()) d.md5 = m;
        }
        if (d.urls.empty()) throw proxy_client::ProxyError(i18n::frase("colecoes.sem_link", {{"pacote", pacote}}));
        return d;
    } catch (const proxy_client::ProxyError&) {
        // The fallback address comes without an MD5, so the checksum step of instalar() is skipped
        // for it. With no mirror either, the original error is rethrown, keeping the proxy's own
        // message.
        if (auto m = proxy_client::mirror_link(pacote)) return {{*m}, std::nullopt};
        throw;
    }
}

bool comeca_com_https(const std::string& url) {
    return texto::minusculas(url.substr(0, 8)) == "https://";
}

std::int64_t agora() { return std::int64_t(std::time(nullptr)); }

void relatar(const Progress& progress, const std::string& texto, double fracao) {
    if (progress) progress(texto, fracao);
}

// What an install of `pacote` leaves in the work folder, with its lock held: the package,
// its partial file and download state and its lockfile (every name that begins with the
// package's), then the work folder when nothing else is in it. Another package's files,
// which another process may be downloading, stay. Errors are ignored.
void limpar_pacote(const fs::path& trabalho, const std::string& pacote) {
    std::error_code ec;
    // Paths are gathered first and removed afterwards, because deleting entries while the folder
    // is being iterated leaves it unspecified what the iterator still sees.
    std::vector<fs::path> nossos;
    for (const auto& e : fs::directory_iterator(trabalho, ec)) {
        if (e.path().filename().string().starts_with(pacote)) nossos.push_back(e.path());
    }
    for (const auto& p : nossos) fs::remove_all(p, ec);
    fs::remove(trabalho, ec);  // only when empty
}

}  // namespace

// The table order is the order estado() reports. Each id is part of the brand's setting keys and
// package names, so changing one cuts the brand off from what earlier installs recorded. The last
// two numbers are the byte sizes without and with videos, used when the proxy lists none.
const std::array<Marca, 6> MARCAS = {{
    {"nintendo", "Nintendo", "NES, SNES, Nintendo 64, GameCube, Wii, Switch, Game Boy, DS, 3DS", "ryujinx",
     4278564198, 11841921596},
    {"playstation", "PlayStation", "PlayStation 1, 2, 3, 4, 5 e PSP", "rpcs3", 2007077049, 6404983495},
    {"sega", "Sega", "Mega Drive, Master System, Game Gear, Saturn, Dreamcast, Model 2", "demul", 5452089002,
     10811715885},
    {"arcade", "Arcade", "MAME, Neo Geo, FBNeo, TeknoParrot, pinball e lightgun", "teknoparrot", 4871185510,
     8326166464},
    {"xbox", "Xbox", "Xbox clássico, Xbox 360 e Xbox One", "xenia", 421798780, 1009357995},
    {"outros", "Outros", "Atari, PC Engine, Jaguar, Lynx, 3DO, MSX, jogos de PC", "eka2l1", 754174980,
     2363827395},
}};

// For "sega" with videos this gives "colecao_sega_com_videos.zip". The same text is the name
// requested from the proxy, the key looked up in the size listing, the file in the work folder and
// the name that is locked, so all of them must keep agreeing.
std::string nome_do_pacote(const std::string& marca, bool com_video) {
    return "colecao_" + marca + "_" + (com_video ? "com" : "sem") + "_videos.zip";
}

// The marker is tested first because a reinstall leaves the earlier variant recorded while new
// files are being written. The probe folder is consulted only when no variant is known, and a
// missing, unreadable or empty folder counts as not installed.
bool instalada(const std::string& marca) {
    const Marca* m = achar(marca);
    if (!m) return false;
    if (extracao_pendente(marca)) return false;
    if (!variante(marca).empty()) return true;
    std::error_code ec;
    const fs::path sonda = paths::EMULATORS_DIR / m->pasta_sonda;
    if (!fs::is_directory(sonda, ec)) return false;
    fs::directory_iterator it(sonda, ec);
    return !ec && it != fs::directory_iterator();
}

std::map<std::string, std::int64_t> tamanhos(bool refresh) {
    {
        // The lock is released before the request, so readers are not held up by the network. Two
        // threads arriving early may therefore both ask the proxy, and the later answer replaces
        // the other.
        std::lock_guard trancado(trava_tamanhos);
        if (tamanhos_guardados && !refresh) return *tamanhos_guardados;
    }
    std::map<std::string, std::int64_t> r;
    try {
        const json resposta =
            proxy_client::get_json(endereco_do_instalador({{"list", "1"}}), std::chrono::seconds(60));
        if (resposta.is_object() && resposta.contains("files") && resposta["files"].is_object()) {
            for (const auto& [nome, valor] : resposta["files"].items()) {
                const std::string t = valor.is_string() ? valor.get<std::string>() : valor.dump();
                // Sizes may arrive as text or as numbers. Requiring digits alone drops "-5",
                // "12.5" and "null"; from_chars then rejects a digit run too large for 64 bits,
                // and that package is simply left out.
                if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    continue;
                }
                std::int64_t n = 0;
                const auto [fim, erro] = std::from_chars(t.data(), t.data() + t.size(), n);
                if (erro == std::errc() && fim == t.data() + t.size()) r[nome] = n;
            }
        }
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("tamanhos indisponíveis: ") + e.what());
    }
    std::lock_guard trancado(trava_tamanhos);
    // Stored after a failure too, so a proxy that is down is not asked again on every call. A
    // failed refresh likewise replaces an earlier good listing.
    tamanhos_guardados = r;
    return r;
}

namespace detail {

void esquecer_tamanhos() {
    std::lock_guard trancado(trava_tamanhos);
    tamanhos_guardados.reset();
}

}  // namespace detail

// A listed size of zero is treated like a missing one and the table's figure is used. An unknown
// brand gives 0, which fmt_tamanho() shows as a dash.
std::int64_t tamanho_de(const std::string& marca, bool com_video) {
    const Marca* m = achar(marca);
    if (!m) return 0;
    const auto t = tamanhos();
    const auto it = t.find(nome_do_pacote(marca, com_video));
    if (it != t.end() && it->second > 0) return it->second;
    return com_video ? m->bytes_com : m->bytes_sem;
}

std::vector<EstadoDaColecao> estado() {
    std::vector<EstadoDaColecao> r;
    for (const auto& m : MARCAS) {
        r.push_back({m.id, m.nome, m.consoles, instalada(m.id), variante(m.id), tamanho_de(m.id, false),
                     tamanho_de(m.id, true)});
    }
    return r;
}

// Units are binary: 4278564198 bytes is at least 2^30, so it is divided by 2^30 to about 3.98 and
// shown with one decimal, while 421798780 is divided by 2^20 to about 402.3 and shown with none.
std::string fmt_tamanho(std::int64_t n) {
    if (n == 0) return "—";
    const bool gb = n >= (std::int64_t(1) << 30);
    const double v = double(n) / double(gb ? (std::int64_t(1) << 30) : (std::int64_t(1) << 20));
    return i18n::decimal(v, gb ? 1 : 0) + (gb ? " GB" : " MB");
}

void instalar(const std::string& marca, bool com_video, const Progress& progress,
              const extractor::Evento* cancel) {
    mudanca::exigir_parado();
    const Marca* m = achar(marca);
    if (!m) throw ErroColecao(i18n::frase("colecoes.desconhecida", {{"marca", marca}}));
    const std::string pacote = nome_do_pacote(marca, com_video);
    const std::string nome = m->nome;
    const fs::path destino = paths::APP_DIR;
    const fs::path trabalho = paths::temp_dir(SISTEMA_DE_TRABALHO);
    const fs::path arquivo = trabalho / pacote;

    // The package's lockfile: its lock, held until the install ends (the kernel lets it go
    // if this process dies), keeps a second install of the same package, the stale-job sweep
    // and "Limpar cache" away from the partial package; this process's id is written in it.
    // It is taken before anything else, as a game's job takes its own (under the TEMP
    // folder's guard, making the folder again when "Limpar cache" has just removed it): a
    // second install is refused before it touches anything.
    try {
        jobs::reivindicar_na_pasta(trabalho, pacote);
    } catch (const jobs::JobOcupado&) {
        throw ColecaoEmInstalacao(i18n::frase("colecoes.ja_instalando", {{"nome", nome}}));
    } catch (const jobs::JobSemTrava& e) {
        throw ErroColecao(i18n::frase("colecoes.nao_instalou", {{"nome", nome}, {"causa", e.causa()}}));
    }
    // Releases the package lock on every way out, exceptions included. It holds references, so the
    // folder and package name must be declared before it and outlive it; cleanup runs earlier,
    // while the lock is still held.
    struct Largar {
        const fs::path& trabalho;
        const std::string& pacote;
        ~Largar() { jobs::largar_na_pasta(trabalho, pacote); }
    } largar{trabalho, pacote};

    const std::int64_t inicio = agora();

    // The same object is completed and sent again at the end, so the "started" and "completed"
    // records share their package name and start time.
    telemetria::Campos campos = telemetria::Campos::object();
    campos["download_type"] = "collection";
    campos["system"] = "_colecao";
    campos["game_key"] = pacote;
    campos["file_name"] = pacote;
    campos["game_name"] = nome;
    campos["started_at"] = inicio;
    telemetria::registrar_download("started", campos);

    auto limpar = [&] { limpar_pacote(trabalho, pacote); };

    std::int64_t bytes_feitos = 0;
    try {
        relatar(progress, i18n::t("colecoes.procurando", {{"nome", nome}}), 0);
        const Enderecos enderecos = enderecos_do_pacote(pacote);
        // The list cannot be empty here: enderecos_do_pacote() either returns at least one address
        // or throws.
        const std::string& url = enderecos.urls.front();
        // The package brings emulators that are run later: never over plain http.
        if (!comeca_com_https(url)) {
            throw ErroColecao(i18n::frase("colecoes.so_https", {{"pacote", pacote}}));
        }
        std::error_code ec;
        fs::remove(arquivo, ec);
        telemetria::origem_atual(texto::minusculas(url).find("mediafire") != std::string::npos ? "mirror"
                                                                                                : "gofile");
        downloader::download(
            url, arquivo, cancel, nullptr,
            [&](std::int64_t feito, std::int64_t total, double) {
                bytes_feitos = feito;
                // The download fills the bar up to 0.85, so half of a known total shows 0.425.
                // With an unknown total the fraction stays 0 and the text counts whole MiB
                // instead, 5767168 bytes giving 5.
                if (total > 0) {
                    relatar(progress, i18n::t("colecoes.baixando", {{"nome", nome}}), 0.85 * double(feito) / double(total));
                } else {
                    relatar(progress, i18n::t("colecoes.baixando_mb", {{"nome", nome}, {"mb", feito / 1048576}}), 0);
                }
            },
            true, 0, downloader::Conteudo::Programa);
        // A cancel found at this point ends in a normal return, without the "completed" record or
        // the final 1.0 progress, so returning does not by itself mean the collection was
        // installed.
        if (cancel && cancel->is_set()) {
            limpar();
            return;
        }
        if (enderecos.md5 && !downloader::verify_md5(arquivo, enderecos.md5, cancel)) {
            throw downloader::DownloadError(i18n::frase("colecoes.corrompido", {{"pacote", pacote}}));
        }
        relatar(progress, i18n::t("colecoes.instalando", {{"nome", nome}}), 0.88);
        extractor::OpcoesExtracao opcoes;
        opcoes.cancel = cancel;
        // Extraction takes the rest of the bar, from 0.88 to 1.0: a fraction of 0.5 shows 0.94.
        // Clamping keeps a value outside 0 to 1 from moving the bar out of that span.
        opcoes.progress_cb = [&](double fracao, const std::string&) {
            relatar(progress, i18n::t("colecoes.instalando", {{"nome", nome}}), 0.88 + 0.12 * std::clamp(fracao, 0.0, 1.0));
        };
        // Written only after the download and checksum succeed, so a failure before this point
        // leaves an existing installation counted as installed. If extraction throws, the handler
        // below cleans the work folder but leaves the marker, and the brand reads as not installed
        // until a later install completes.
        db::set_setting(chave_da_extracao(marca), pacote);
        extractor::extract(arquivo, destino, opcoes);
    } catch (...) {
        limpar();
        throw;
    }
    limpar();

    {
        // Both settings change in one transaction, so a new variant is never recorded with the
        // marker still set, nor the marker cleared without its variant. Null is the value
        // extracao_pendente() reads as nothing pending.
        db::Transacao t;
        db::set_setting(chave_da_variante(marca), com_video ? "video" : "novideo");
        db::set_setting(chave_da_extracao(marca), nullptr);
        t.commit();
    }
    const std::int64_t fim = agora();
    campos["bytes_done"] = bytes_feitos;
    campos["finished_at"] = fim;
    campos["duration_s"] = fim - inicio;
    telemetria::registrar_download("completed", campos);
    relatar(progress, i18n::t("colecoes.instalado", {{"nome", nome}}), 1.0);
}

}  // namespace tavix::coletaneas
