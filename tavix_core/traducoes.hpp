#pragma once
// Fan translations of Switch games, installed as mods that the emulator reads in place of
// the game's own files: the catalogue (the link proxy's, its local copy, the copy supplied
// with the program), the Switch games on the disk and which of them a translation fits,
// the package for the game's version, the status of each translation, and applying,
// removing and keeping an applied translation in step with the game's updates.
//
// Raises: the catalogue, the installed games, the matching and the status never raise
// (network, file and format errors fall back to the next source or to an empty answer).
// aplicar and baixar raise ErroTraducao (message ready to show) or TraducaoCancelada;
// other failures (file system, settings) pass through. remover raises ErroTraducao when
// a mod folder stays on the disk and lets file and settings errors through;
// ajustar_a_atualizacao lets through what aplicar raises.
//
// Threads: catalogo, jogos_instalados, aplicar and ajustar_a_atualizacao run on worker
// threads (network, copies); the rest is immediate. Nothing here holds a lock: the cache
// and the record file are replaced whole by a rename, so a reader sees a whole file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"

namespace tavix::traducoes {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "TRADUCAO";
inline constexpr const char* SISTEMA = "switch";
// Catalogue copy supplied with the program (assets folder) and the server's cached copy
// (data folder).
inline constexpr const char* ARQUIVO_EMPACOTADO = "traducoes.json";
inline constexpr const char* ARQUIVO_CACHE = "traducoes_cache.json";
// Record of the applied translations, in the data folder.
inline constexpr const char* ARQUIVO_APLICADAS = "traducoes_aplicadas.json";

// Status codes.
inline constexpr const char* APLICADA = "aplicada";
inline constexpr const char* NAO_INSTALADA = "nao_instalada";
inline constexpr const char* JOGO_AUSENTE = "jogo_ausente";
inline constexpr const char* EM_BREVE = "em_breve";

inline constexpr const char* AVISO_VERSAO_NOVA =
    "seu jogo foi atualizado e ainda não há esta tradução para a versão nova; ela pode não "
    "aparecer no jogo.";
// Language keys forced on each matching game, in order: key name and forced value.
inline const std::vector<std::pair<std::string, std::string>> IDIOMA_EN_US = {
    {"yuzu_language", "1"}, {"switch_language", "AmericanEnglish"}};
inline constexpr std::size_t MAX_CREDITOS = 4000;
inline constexpr int MAX_NIVEIS_MOD = 4;
inline constexpr int TENTATIVAS_POR_ENDERECO = 3;

// A failure whose message is a complete sentence shown as it stands.
class ErroTraducao : public Erro {
public:
    using Erro::Erro;
};

// The user cancelled (an evento::Cancelamento like every cancel of a job).
class TraducaoCancelada : public ErroTraducao, public evento::Cancelamento {
public:
    TraducaoCancelada() : ErroTraducao("Cancelado.") {}
};

// Step progress: text and fraction from 0 to 1.
using ProgressoCb = std::function<void(const std::string& texto, double fracao)>;

// One package of a translation, made for one version of the game.
struct Pacote {
    std::string versao_jogo = "1.0.0";
    std::string arquivo;  // file name in the "traducoes" folder of the proxy's storage
    std::string url;      // direct address, or a page the members' link resolver knows
    std::int64_t tamanho = 0;
    std::string md5;  // lower case; empty when unknown
    std::optional<std::int64_t> versao_arquivo;  // N of the game file's "[vN]" tag
    bool disponivel() const { return !arquivo.empty() || !url.empty(); }
};

struct Traducao {
    std::string id;
    std::string jogo;
    std::string title_id;  // 16 upper-case hex digits
    std::string system = SISTEMA;
    std::vector<std::string> nomes;
    std::string tipo = "Legenda";
    std::string equipe;
    std::string site;
    std::string creditos;
    std::string idioma_console = "en-US";
    std::string pasta_mod = "PTBR";
    std::string capa;
    std::vector<Pacote> pacotes;
    bool disponivel() const;
};

struct JogoInstalado {
    std::string nome;
    std::string arquivo_es;  // the file name as EmulationStation lists it
    std::string caminho;     // full path as text
    std::optional<fs::path> capa;
    bool extra = false;  // an update file lying beside the game
};

struct Situacao {
    std::string codigo;
    std::string texto;      // in Portuguese
    std::string na_lingua;  // the same in the player's language
    std::vector<JogoInstalado> jogos;
    std::optional<nlohmann::ordered_json> registro;
};

// ---- catalogue and installed games ----

// The three files (functions: the roots are known only once the core has started): the
// supplied catalogue, the server's cached copy and the record of applied translations.
fs::path CATALOGO_EMPACOTADO();
fs::path CACHE_REMOTO();
fs::path ESTADO();

// Server (with `usar_rede`, its answer cached), else the cache, else the supplied copy;
// empty when no source has a catalogue. Entries that do not fit are skipped.
std::vector<Traducao> catalogo(bool usar_rede = true);
// The translations of a catalogue object ({"traducoes": [...]}); empty for anything else.
std::vector<Traducao> ler_catalogo(const nlohmann::json& dados);
std::optional<Traducao> por_id(const std::vector<Traducao>& lista, const std::string& id);

// Installed Switch games: the store's and the members' library rows, then loose game and
// update files in the console folder (fake ROMs, DLC and work folders left out).
std::vector<JogoInstalado> jogos_instalados();
// The installed files the translation applies to, in the order of `instalados` (default:
// jogos_instalados()).
std::vector<JogoInstalado> jogos_da_traducao(const Traducao& t,
                                             const std::optional<std::vector<JogoInstalado>>& instalados = std::nullopt);
// The package to preselect; none when the translation has no package.
std::optional<Pacote> pacote_recomendado(const Traducao& t, const std::vector<JogoInstalado>& jogos);
// The package made for exactly the installed version; none when it cannot be told.
std::optional<Pacote> pacote_da_versao(const Traducao& t, const std::vector<JogoInstalado>& jogos);
// "Aplicada" only while every mod folder of the record is on the disk, or when an application
// stopped half-way (its record holds "pendentes"): the code is then APLICADA (so it can be
// applied again or removed) and the text says it was interrupted.
Situacao situacao(const Traducao& t, const std::optional<std::vector<JogoInstalado>>& instalados = std::nullopt);
// The applied-translation record of `id`, or none.
std::optional<nlohmann::ordered_json> aplicada(const std::string& id);
// The first translation that fits one game file (system "switch" only); `catalogo_dado`
// default: catalogo() read without network.
std::optional<Traducao> disponivel_para(const std::string& sistema, const std::string& arquivo,
                                        const std::string& nome = "",
                                        const std::optional<std::vector<Traducao>>& catalogo_dado = std::nullopt);

// TitleID and "[vN]" tag of a file name, as the screens show them.
std::optional<std::string> title_id_de(std::string_view texto);
std::optional<std::int64_t> versao_arquivo_de(std::string_view texto);

// Two TitleIDs name the same title when equal (in any case), or when their first 13 digits
// are equal and each ends in "000" or "800" (a base game and its update).
bool mesmo_titulo(std::string_view a, std::string_view b);

// ---- applying and removing ----

// Mod folder of the game `title_id` in every Switch emulator present, in order: the
// yuzu family, then Ryujinx (emulator key -> game folder).
std::vector<std::pair<std::string, fs::path>> pastas_de_mods(const std::string& title_id);
// The per-game settings key of a language key: switch[&quot;<file>&quot;].<key>.
std::string chave_idioma(std::string_view arquivo_es, std::string_view chave);
// Downloads the package into `destino` (every address in turn, resumed after a cut, MD5
// checked when known) and returns `destino`.
fs::path baixar(const Pacote& pacote, const fs::path& destino, const ProgressoCb& progresso = {},
                const evento::Evento* cancel = nullptr);
// The folder holding the mod folders (romfs, exefs, cheats) at most four levels below
// `pasta`, the shallowest first; none when there is none.
std::optional<fs::path> raiz_do_mod(const fs::path& pasta);
// Credits read from the package's credit text file (at most 4000 characters); empty
// without one.
std::string creditos_do_pacote(const fs::path& pasta);

struct OpcoesAplicar {
    ProgressoCb progresso;
    const evento::Evento* cancel = nullptr;
    std::optional<std::vector<JogoInstalado>> instalados;
};
// Downloads, checks and extracts the package, copies the mod into every emulator's mod
// folder, forces American English on each matching game and records it all; the record.
// Every new mod folder gets a new random token, written in its mark file before anything is
// copied into it and recorded under "pendentes" before anything is staged (the record,
// "fichas", keeps it once applied). Every new mod folder is staged first: until all are
// staged, a failure or a cancel leaves the previous mod folders, record and language keys as
// they were. A mod folder has one owner: another translation whose record holds one of the
// folders is removed (as remover would) just before the new folders take their place. A
// folder at the mod folder's name is the program's only when it carries a token a record
// holds for that place (or, for a record written before folders had tokens, when the record
// lists it); any other is the player's: it is moved out of the emulator's way, beside the
// game's folder of mods, under a new name, and the record ("guardadas"), the last progress
// text and `situacao` say where. New folders are staged beside the game's folder of mods,
// never inside it where the emulator loads them, and what a stopped application staged goes
// at the next application or removal when it carries a recorded token (a folder in the way
// of a stage that does not is set aside the same way). When a language key cannot be written
// the mod stays, the record leaves that key out, and ErroTraducao says so.
nlohmann::ordered_json aplicar(const Traducao& t, const Pacote& pacote, const OpcoesAplicar& opcoes = {});
// Undoes an applied translation (mod folders, those an application of it stopped half-way
// moved in, what it staged, language keys, record); folders and keys that another record
// also holds stay, and so does a folder without the record's token (the player's). False
// when `id` has no record. When a mod folder cannot be deleted, the record and the language
// keys stay and ErroTraducao names what remains.
bool remover(const std::string& id);

// After an update of the game `title_id` changed on the disk: re-applies each translation
// recorded for the same title in the package of the new version, or marks it with the
// version warning when there is none. Text describing what was done; empty when nothing.
std::string ajustar_a_atualizacao(const std::string& title_id, const ProgressoCb& progresso = {},
                                  const evento::Evento* cancel = nullptr);
// Writes again every recorded language key that EmulationStation's settings no longer
// hold with the forced value (not those of an application stopped half-way); the number
// written.
int reafirmar_idiomas();

namespace detail {

// Name key: without parenthesised and bracketed groups, lower case, letters a-z and
// digits only.
std::string chave(std::string_view nome);
// A name made safe as one folder name; "PTBR" when nothing is left.
std::string pasta_segura(std::string_view nome);
// Load folder of a yuzu-family emulator (its qt-config.ini, else <folder>/user/load).
fs::path load_dir_yuzu(const fs::path& pasta_emulador);
// Credit text cleaned as the cards show it.
std::string limpar_creditos(std::string_view texto);

}  // namespace detail

}  // namespace tavix::traducoes
