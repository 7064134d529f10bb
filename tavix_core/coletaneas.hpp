#pragma once
// Brand collection packages: each brand's package (art, videos and emulators) is the ZIP
// the first installation uses, fetched from the link proxy's installer-files folder and
// extracted over the application root, merging with what is there. Also what the
// collections page shows per brand: installed or not, the variant taken, the sizes.
//
// Raises: `instalar` raises the proxy client's ProxyError, the download's DownloadError /
// DownloadCancelled and the extraction's errors (NotEnoughSpace, ExtractionError,
// ExtractionCancelled, ErroZip), and ErroColecao for an unknown brand, an address that is
// not https (the package brings emulators that are run later) or a package lockfile that
// cannot be locked (a read-only folder). One install of a package runs at a time, in every
// process: a second one is refused with ColecaoEmInstalacao before it touches anything.
// Nothing of the download is left behind after any outcome; another package's download in
// the same work folder is left alone. `tamanhos` never raises.
//
// Threads: `instalar` runs on one worker task at a time and may take many minutes; its
// progress callback runs on that thread. The first `tamanhos` of a process blocks until the
// proxy answers or fails (up to 60 s per origin); the answer, empty or not, is kept for the
// rest of the process and may be read from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"
#include "tavix_core/extractor.hpp"

namespace tavix::coletaneas {

struct Marca {
    const char* id;
    const char* nome;
    const char* consoles;
    const char* pasta_sonda;  // emulator folder only this brand's collection installs
    std::int64_t bytes_sem;
    std::int64_t bytes_com;
};

extern const std::array<Marca, 6> MARCAS;

// Pseudo-system whose TEMP folder holds the package while it downloads.
inline constexpr const char* SISTEMA_DE_TRABALHO = "_colecoes";

class ErroColecao : public Erro {
public:
    using Erro::Erro;
};

// The same package is being installed by another install (this process or another one).
class ColecaoEmInstalacao : public ErroColecao {
public:
    using ErroColecao::ErroColecao;
};

struct EstadoDaColecao {
    std::string id;
    std::string nome;
    std::string consoles;
    bool instalada = false;
    std::string variante;  // "video", "novideo" or ""
    std::int64_t bytes_sem = 0;
    std::int64_t bytes_com = 0;
};

// Message text and fraction from 0 to 1.
using Progress = std::function<void(const std::string&, double)>;

std::vector<EstadoDaColecao> estado();
// Installed: a variant recorded by an install that put every file in place (or, from the
// first installation, the brand's emulator folder holding something), and no extraction of
// the brand's package stopped half-way since.
bool instalada(const std::string& marca);
std::string nome_do_pacote(const std::string& marca, bool com_video);
// Package file name -> bytes, as the proxy lists them; fetched once per process.
std::map<std::string, std::int64_t> tamanhos(bool refresh = false);
std::int64_t tamanho_de(const std::string& marca, bool com_video);
// "—", "<x,y> GB" from 1 GiB up (the decimal written the player's way), else "<n> MB".
std::string fmt_tamanho(std::int64_t n);
void instalar(const std::string& marca, bool com_video = false, const Progress& progress = {},
              const extractor::Evento* cancel = nullptr);

namespace detail {
// Forgets the sizes fetched so far, so the next `tamanhos` asks the proxy again (tests).
void esquecer_tamanhos();
}  // namespace detail

}  // namespace tavix::coletaneas
