#pragma once
// What the members' installer must know before it installs a members' game: which system
// folder the game belongs to, which of its links deliver a file and how such a link becomes
// a direct file address (MediaFire pages, the partner's signed links), how large the
// download is and how much free disk the install needs, and how sizes are written for the
// user.
//
// Raises: resolver() raises ErroInstalacao, only for MediaFire pages. Every other
// operation answers a neutral value instead of failing (sizes 0 or none, the stored
// address when a partner link cannot be signed).
//
// Threads: resolver, link_para_navegador, medir and tamanho_do_servidor block on the
// network and run on worker threads; the rest is immediate (estimar reads the free space
// of a disk) and may run on the interface thread. The only state in memory is the cached
// registry of installed members' games (guarded; see below).
//
// The registry, library, cover and removal operations and the install itself are declared
// further down, each section with its own contract.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"

#include <nlohmann/json.hpp>

namespace tavix::instalar_membros {

using catalogo_membros::JogoMembro;
using catalogo_membros::Link;

// Safety factor on the disk space needed.
inline constexpr double MARGEM = 1.05;
// Systems whose compressed games are large: package and game share the disk while the
// package is extracted.
inline const std::vector<std::string> CONSOLES_PESADOS = {"ps3",     "ps4",     "ps5",     "wiiu",
                                                          "switch",  "windows", "xbox360", "xboxone"};

// The failure of a members' link resolution or install; the message is ready to show.
class ErroInstalacao : public Erro {
public:
    using Erro::Erro;
};

inline constexpr const char* MEDIAFIRE_NAO_LIBEROU =
    "O MediaFire não liberou o download deste arquivo (pode exigir conta premium).";
inline constexpr const char* MEDIAFIRE_NAO_EXISTE =
    "O arquivo não existe mais no MediaFire. Tente outro servidor ou avise o suporte.";
inline constexpr const char* MEDIAFIRE_SEM_PAGINA = "Não consegui abrir a página do MediaFire.";

// The disk-space estimate of one install.
struct Estimativa {
    std::int64_t download = 0;   // bytes to download; 0 when no size is known
    bool compactado = false;     // an archive to extract, or a PS3 disc image to open
    std::string formato;         // extension of the download's address ("" when none)
    std::int64_t instalado = 0;  // bytes on disk after installing
    std::int64_t necessario = 0; // free bytes needed at the peak, margin included
    std::int64_t livre = 0;      // free bytes now on the ROM folder's disk
    std::string disco;           // how the user recognises that disk ("" for the system disk)
    bool exato = false;          // `instalado` was measured in the archive

    bool conhecido() const { return download > 0; }
    // A download of unknown size never blocks the install.
    bool cabe() const { return !conhecido() || livre >= necessario; }
    std::int64_t falta() const { return necessario > livre ? necessario - livre : 0; }
};

// The category lookup key: NFD, combining marks removed, trimmed, lower-cased ("" for none).
std::string norm(const std::optional<std::string>& s);
// Normalised category name -> system id (62 keys). Read by the launcher's catalogue page.
const std::map<std::string, std::string>& por_nome();

// System id of the game's category, or none. The system folder need not exist.
std::optional<std::string> sistema_do_jogo(const JogoMembro& jogo);
// The link delivers a file, or is a MediaFire page that can be turned into one.
bool link_baixavel(const std::string& url);
std::vector<Link> links_baixaveis(const JogoMembro& jogo);
// A system and at least one downloadable link.
bool pode_instalar(const JogoMembro& jogo);

// A direct file address for downloading: a MediaFire page becomes its file, a partner link
// gets a fresh signature, anything else is returned unchanged. ErroInstalacao for MediaFire
// failures.
std::string resolver(const std::string& url);
// The address to open in the system browser (partner links signed, the rest unchanged).
std::string link_para_navegador(const std::string& url);

// A size as a Portuguese sentence writes it (i18n::tamanho in Portuguese): "0 B", "47 KB",
// "1,5 MB", "100 MB", "5,5 GB".
std::string tamanho_legivel(double n);
// Bytes of a size label ("10,8 GB"), 0 when unreadable.
std::int64_t bytes_do_rotulo(const std::optional<std::string>& rotulo);

// The estimate of installing the game, or none when it has no system. `tamanho`: download
// bytes when known; `link`: the link to be used (else the first downloadable one);
// `extraido`: exact extracted bytes when measured.
std::optional<Estimativa> estimar(const JogoMembro& jogo, std::optional<std::int64_t> tamanho = std::nullopt,
                                  const std::optional<Link>& link = std::nullopt,
                                  std::optional<std::int64_t> extraido = std::nullopt);
// (download bytes from the file's server, exact extracted bytes of a ZIP or none).
std::pair<std::int64_t, std::optional<std::int64_t>> medir(const JogoMembro& jogo,
                                                           const std::optional<Link>& link = std::nullopt);
// Download bytes reported by the file's server, 0 when it reports none.
std::int64_t tamanho_do_servidor(const JogoMembro& jogo, const std::optional<Link>& link = std::nullopt);
// The mount point of the disk holding `alvo`; "" for the root file system or when it cannot
// be read.
std::string rotulo_do_disco(const std::filesystem::path& alvo);

namespace detail {

inline constexpr const char* USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TAVIX-Client/2.0";
// MediaFire's domain, for the host test.
inline constexpr const char* DOMINIO_MEDIAFIRE = "mediafire.com";
// Partner hosts contain this.
inline constexpr const char* MARCA_PARCEIRO = "quelda";
inline constexpr std::size_t PAGINA_MAX = 1500000;

inline const std::vector<std::string> EXTS_DUPLAS = {".tar.gz", ".tar.xz"};
inline const std::vector<std::pair<std::string, std::int64_t>> UNIDADES = {
    {"B", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}, {"TB", 1099511627776}};

// Category name (already normalised) -> system, in table order.
extern const std::vector<std::pair<std::string, std::string>> SISTEMA_POR_CATEGORIA;
// System -> display name of the partner's categories.
extern const std::vector<std::pair<std::string, std::string>> KORVEL;

// Extension of an address: ".tar.gz"/".tar.xz", else from the last dot of the last path
// segment (percent-decoded, lower-cased); "" when none.
std::string extensao(std::string_view url);
// The last segment of an address's path, trailing "/" removed, percent-decoded.
std::string ultimo_segmento(std::string_view url);
// Content-Length of a HEAD answer; 0 when missing or on any failure.
std::int64_t tamanho_remoto(const std::string& url);
// The text decoded from HTML character references.
std::string decodificar_html(std::string_view s);

}  // namespace detail


// ---- Registry of installed members' games, library, covers and removal ----
//
// The registry `membros_instalados.json` in DATA_DIR maps game ids to records (ordered
// JSON objects with "system", "path", "name", "category", "capa_url" and, until the user
// keeps the game, "provisorio": true). Reads are cached on the file's modification time,
// size and inode; every update (read, change, write) holds one process-wide lock.
//
// Raises: registry write failures (std::filesystem::filesystem_error) reach the callers of
// manter, remover, recuperar_capa, reparar_romsets_quebrados and instalar; remover raises
// ErroInstalacao. ja_no_disco and the cover operations never raise.
//
// Threads: any thread; recuperar_capa blocks on the network (worker threads only).

using Registro = nlohmann::ordered_json;

inline constexpr const char* ARQUIVO_REGISTRO = "membros_instalados.json";
inline constexpr const char* PASTA_CAPAS = "capas_jogos";
inline constexpr std::size_t NOME_MAX = 120;

struct RomsetTrocado {
    const char* errado;
    const char* certo;
    const char* prova;
};
inline constexpr RomsetTrocado ROMSET_TROCADO[] = {
    {"jojoba", "jojobaj", "jojoba_japan.29f400.u2"},
    {"1944", "1944u", "nffu.03"},
};

std::filesystem::path arquivo_registro();
std::filesystem::path pasta_capas();
// A copy of the whole registry (an object; empty when missing or invalid). The queries below
// (instalado, biblioteca, sem_capa, capas_por_caminho, provisorio) share the cached registry
// instead, so one pass over N games costs N lookups, not N copies.
Registro ler_registro();
// Writes the whole registry aside and moves it over the file.
void gravar_registro(const Registro& registro);
// Runs `mudar` on the registry under the update lock and writes it when `mudar` answers true.
void atualizar_registro(const std::function<bool(Registro&)>& mudar);

std::optional<Registro> instalado(const std::string& jogo_id);
std::optional<Registro> ja_no_disco(const JogoMembro& jogo);
std::filesystem::path lancavel(const Registro& info);
std::int64_t em_disco(const std::filesystem::path& caminho);

// One row of the installed-games page for a registry-only game.
struct LinhaDaBiblioteca {
    std::string system;
    std::string file;
    std::string name;
    std::string real_path;
    std::int64_t disk_size = 0;
    std::int64_t size = 0;
    int installed = 1;
    std::string membro_id;
    std::optional<std::filesystem::path> capa;
    bool provisorio = false;  // as provisorio(membro_id) answers
};
std::vector<LinhaDaBiblioteca> biblioteca(const std::optional<std::set<std::string>>& ja_listados = std::nullopt);
std::map<std::string, std::filesystem::path> capas_por_caminho();
std::vector<std::pair<std::string, std::string>> sem_capa();
std::optional<std::filesystem::path> recuperar_capa(const std::string& jogo_id, const std::string& nome = "",
                                                    const std::optional<std::string>& url = std::nullopt);
std::optional<std::filesystem::path> capa_do_jogo(const std::string& jogo_id);
std::optional<std::filesystem::path> guardar_capa(const std::string& jogo_id, const std::optional<std::string>& dados);
bool provisorio(const std::string& jogo_id);
void manter(const std::string& jogo_id);
std::optional<std::string> decisao_automatica(const std::string& system);
std::int64_t remover(const std::string& jogo_id);
std::vector<std::string> reparar_romsets_quebrados();
std::string nome_de_arquivo(std::string_view nome);
std::optional<std::string> nome_do_romset(const std::string& system, const std::string& url);
std::optional<std::string> romset_corrigido(const std::filesystem::path& arquivo);

// ---- Install of a members' game ----

// The user cancelled; this game's temporary files are already deleted.
class InstalacaoCancelada : public ErroInstalacao {
public:
    InstalacaoCancelada() : ErroInstalacao(i18n::frase("membros.cancelado_apagados")) {}
    using ErroInstalacao::ErroInstalacao;
};
// Windows only: the antivirus removed what was being written.
class ErroAntivirus : public ErroInstalacao {
public:
    ErroAntivirus(const std::string& mensagem, std::map<std::string, std::string> info)
        : ErroInstalacao(mensagem), info(std::move(info)) {}
    std::map<std::string, std::string> info;
};

using Progress = std::function<void(const std::string& mensagem, double fracao)>;

// Installs the game into its system folder and records it as provisional; answers the
// installed path (file or folder). The record is written just before the game is moved into
// the console folder and taken out again when the install then fails, so a process killed
// after the move leaves a provisional game, never an unknown one. The work folder in the
// console's TEMP carries this process as its owner: a second install of the same game, in
// this process or another one, is refused with ErroInstalacao ("já está sendo instalado")
// before it touches that folder. A download is stopped and deleted, with ErroInstalacao
// saying why, once it grows past its announced size (the server's length, else the
// catalogue's label) with a margin, or, when the server gives no length, before the free
// space of its disk falls under a reserve. Runs on the install's own thread.
std::filesystem::path instalar(const JogoMembro& jogo, const std::optional<Link>& link = std::nullopt,
                               const Progress& progress = {}, const evento::Evento* cancel = nullptr,
                               const evento::Evento* pause = nullptr);
void registrar_falha(const JogoMembro& jogo, const std::optional<Link>& link, const std::exception& erro);
void registrar_cancelamento(const std::optional<JogoMembro>& jogo, const std::string& origem, double pct);

namespace detail {
// How many whole copies ler_registro has handed out since the start (for tests).
std::int64_t copias_do_registro();
// A record whose system keeps archives and whose file is neither ".zip" nor ".7z" nor an
// extension EmulationStation lists for that system.
bool romset_quebrado(const Registro& rec);
// The work folder of one install.
std::filesystem::path pasta_de_trabalho(const std::string& system, const std::string& jogo_id);
// Text of the download progress, in the player's language.
std::string texto_do_download(std::int64_t feito, std::int64_t total, double velocidade, bool pausado);
// The free-space refusal of an install.
std::string mensagem_de_espaco(const Estimativa& e);
// The same, in Portuguese and in the player's language (sizes written that language's way).
i18n::Frase frase_de_espaco(const Estimativa& e);
}  // namespace detail

}  // namespace tavix::instalar_membros
