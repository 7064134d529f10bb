#include "tavix_runner/runner.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gdrom.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/marca_emulador.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/pacote_parceiro.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tavix_core/plataforma/linux/proton.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/reserva.hpp"
#include "tavix_core/saves.hpp"
#include "tavix_core/seeder_controles.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/colocacao.hpp"
#include "tavix_runner/entrega.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/janelas_laterais.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/restantes.hpp"

namespace tavix::runner {

namespace {

const std::vector<std::string> OPCIONAIS = {"-system", "-emulator", "-core", "-rom", "-gameinfo"};
const std::vector<std::string> ONLINE = {"-netplaymode", "-netplayip", "-netplayport",
                                         "-netplaypass"};

bool contem(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

// "-5", "-0.5", "-.5": a value, not an option.
bool numero_negativo(const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    bool digito = false, ponto = false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            digito = true;
        } else if (s[i] == '.' && !ponto) {
            ponto = true;
        } else {
            return false;
        }
    }
    return digito;
}

bool parece_opcao(const std::string& s) {
    return s.size() > 1 && s[0] == '-' && !numero_negativo(s);
}

std::string* campo(Argumentos& a, const std::string& opcao) {
    if (opcao == "-system") return &a.system;
    if (opcao == "-emulator") return &a.emulator;
    if (opcao == "-core") return &a.core;
    if (opcao == "-rom") return &a.rom;
    if (opcao == "-gameinfo") return &a.gameinfo;
    if (opcao == "-netplaymode") return &a.netplaymode;
    if (opcao == "-netplayip") return &a.netplayip;
    if (opcao == "-netplayport") return &a.netplayport;
    if (opcao == "-netplaypass") return &a.netplaypass;
    if (opcao == "-sobaixar") return &a.sobaixar;
    return nullptr;
}

// Path components, without the root and empty trailing ones.
std::vector<std::string> componentes(const fs::path& p) {
    std::vector<std::string> r;
    for (const auto& c : p.relative_path()) {
        std::string s = c.string();
        if (!s.empty()) r.push_back(s);
    }
    if (p.has_root_directory()) r.insert(r.begin(), "/");
    return r;
}

bool iguais_sem_caixa(const std::string& a, const std::string& b) {
    return texto::dobrar(a) == texto::dobrar(b);
}

std::string minusc(const std::string& s) { return texto::minusculas(s); }

bool um_de(const std::string& s, std::initializer_list<const char*> lista) {
    for (const char* x : lista)
        if (s == x) return true;
    return false;
}

const std::initializer_list<const char*> SISTEMAS_DE_PASTA = {"ps3", "xbox", "wiiu", "windows",
                                                              "ps4", "ps5", "xboxone"};

std::string nome_do_arquivo(const fs::path& p) { return p.filename().string(); }

bool arquivo_real(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !fakeroms::is_fake(p) && !fakeroms::fake_incompleto(p);
}

bool e_ancestral(const fs::path& pasta, const fs::path& p) {
    auto a = componentes(fs::absolute(pasta).lexically_normal());
    auto b = componentes(fs::absolute(p).lexically_normal());
    if (a.size() >= b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The road's values, shared by the installed launch.
struct Corrida {
    Argumentos args;
    std::string es_system;
    std::string sistema;
    fs::path rom;
    std::optional<std::string> storage_file;
};

void mostrar_nao_encontrado(const fs::path& rom, bool sem_conexao) {
    NotFoundWindow janela(nome_do_arquivo(rom), sem_conexao);
    janela.rodar();
}

bool garante_emulador(const Corrida& c) {
    return garante_emulador_linux(c.es_system, c.args.emulator, c.args.core);
}

// Download-only mode for an installed game: the arcade dependencies still missing from its
// system folder are fetched; a failure is logged and never stops the run.
void buscar_dependencias(const std::string& sistema, const std::string& storage_file) {
    try {
        auto faltam = emufix::missing_arcade_deps(sistema, storage_file);
        if (!faltam.empty()) baixar_dependencias(sistema, faltam);
    } catch (const std::exception& e) {
        log(std::string("busca de dependências falhou: ") + e.what());
    }
}

// Steps 5 to 7 of the installed launch: the Switch extras, then the dependency window when
// arcade dependencies or a data part are missing. True when that window ran the game (or
// was cancelled); false to go on with the direct launch.
bool extras_e_dependencias(const Corrida& c, const fs::path& path, const fs::path& launchable) {
    garante_extras(c.sistema, {c.storage_file.value_or(""), nome_do_arquivo(path),
                               nome_do_arquivo(launchable)});
    std::vector<std::string> deps;
    std::optional<std::string> parte;
    try {
        deps = emufix::missing_arcade_deps(c.sistema, nome_do_arquivo(path));
        parte = gdrom::missing_data_part(c.sistema, c.storage_file.value_or(nome_do_arquivo(path)));
    } catch (const std::exception& e) {
        log(std::string("checagem de dependências falhou: ") + e.what());
    }
    if (deps.empty() && !parte) return false;
    try {
        DepsWindow janela(c.sistema, deps,
                          Lancamento{c.args.gameinfo, c.es_system, c.args.emulator, c.args.core,
                                     launchable, c.args.repasse},
                          parte);
        janela.rodar();
        if (auto imp = janela.impedimento()) {
            avisar(imp->titulo, imp->texto);
        } else if (auto motivo = janela.motivo()) {
            avisar(i18n::frase("aviso.nao_abriu"), *motivo);
        } else if (auto erro = janela.erro_ao_abrir()) {
            avisar(i18n::frase("aviso.nao_deu_para_abrir"), *erro);
        } else if (janela.sem_processo()) {
            if (auto motivo = emulators::motivo_da_falha())
                avisar(i18n::frase("aviso.nao_deu_para_abrir"), *motivo);
        }
        return true;
    } catch (const tk::SemJanela&) {
        throw;  // the window that must fetch the game's files cannot open: the run ends
    } catch (const std::exception& e) {
        log(std::string("janela de dependências não abriu: ") + e.what());
        return false;
    }
}

// Download-only mode for an installed game of a system with updates and DLC: the missing
// ones are fetched beside it through the CDN ladder; a failure is logged.
void buscar_extras(const std::string& sistema, const std::string& storage_file) {
    if (!extras::tem_extras(minusc(sistema))) return;
    try {
        extras::talvez_atualizar_catalogo(sistema);
        extras::OpcoesBaixar op;
        op.cdn = entrega::baixa_da_cdn;
        op.log = [](const std::string& s) { log(s); };
        auto r = extras::baixar(sistema, storage_file, op);
        for (const auto& f : r.falhas) log("extra não baixado: " + f);
    } catch (const std::exception& e) {
        log(std::string("extras falharam: ") + e.what());
    }
}

void launch_installed(const Corrida& c, const fs::path& path) {
    std::string es = minusc(c.es_system);
    if (um_de(es, SISTEMAS_DE_PASTA)) {
        try {
            fs::path pasta = paths::e_pasta(path) ? path : path.parent_path();
            if (auto novo = pacote_parceiro::reparar_lancador(pasta))
                log("lançador reescrito: " + novo->string());
        } catch (const std::exception& e) {
            log(std::string("reparo do lançador falhou: ") + e.what());
        }
    }
    fs::path launchable = emulators::resolve_rom_path(c.es_system, path);
    std::string ext = minusc(paths::sufixo(nome_do_arquivo(launchable)));
    bool nativo = emulators::WIN_LIKE.count(es) && emulators::WIN_EXECUTAVEIS.count(ext);
    if (nativo ? !garante_proton() : !garante_emulador(c)) return;
    if (extras_e_dependencias(c, path, launchable)) return;

    emufix::garantir_bios_do_jogo(c.sistema, launchable);
    emufix::garantir_disco_ao_lado(c.sistema, launchable);
    if (const auto imp = impedimento_para_abrir(c.es_system, c.args.emulator, c.args.core, launchable)) {
        avisar(imp->titulo, imp->texto);
        return;
    }
    std::optional<plataforma::linux::Processo> processo;
    try {
        processo = emulators::launch(c.args.gameinfo, c.es_system, c.args.emulator, c.args.core,
                                     launchable, c.args.repasse, descritores_da_reserva());
    } catch (const std::exception& e) {
        soltar_emulador();
        log(std::string("lançamento falhou: ") + e.what());
        avisar(i18n::frase("aviso.nao_deu_para_abrir"), frase_do_erro(e));
        return;
    }
    if (processo) {
        marca_emulador::anotar_inicio();
        auto motivo = espera_emulador(*processo, c.es_system,
                                      [](plataforma::linux::Processo& p) { perguntar_em_janela_propria(p); });
        backup_saves(c.es_system);
        soltar_emulador();
        if (motivo) avisar(i18n::frase("aviso.nao_abriu"), *motivo);
        return;
    }
    soltar_emulador();
    if (auto motivo = emulators::motivo_da_falha()) avisar(i18n::frase("aviso.nao_deu_para_abrir"), *motivo);
}

void avisar_ocupado(Ocupacao o, const std::string& sistema, const std::string& file) {
    log("jogo " + sistema + "/" + file + " com outro runner vivo; o jogo não é aberto de novo");
    avisar_ocupado(o);
}

void log_args(const Argumentos& a) {
    log("ARGS system='" + a.system + "' rom='" + a.rom + "' emulator='" + a.emulator +
        "' core='" + a.core + "'");
    if (!a.netplaymode.empty()) {
        auto ou_traco = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
        log("ONLINE modo=" + a.netplaymode + " ip=" + ou_traco(a.netplayip) +
            " porta=" + ou_traco(a.netplayport));
    }
}

// Steps 12 to 15 of the road: the emulator and Proton checks, then the download window.
void abrir_download(const Corrida& c, const LinkResolvido& link, bool so_baixar) {
    // Another live runner has the game (fetching it, or playing it from TEMP): nothing is
    // asked or fetched for it here.
    if (const auto o = ocupado_por_outro(c.sistema, link.storage_file)) {
        avisar_ocupado(*o, c.sistema, link.storage_file);
        return;
    }
    std::string es = minusc(c.es_system);
    if (!um_de(es, {"ps4", "ps5", "windows", "xboxone"}) && !garante_emulador(c)) return;
    if (um_de(es, {"ps5", "windows", "xboxone"}) && !garante_proton()) return;

    PedidoDownload pedido{c.sistema, c.args.emulator, c.args.core, c.rom, link.storage_file,
                          link, c.args.gameinfo, c.args.repasse, c.es_system, so_baixar};
    if (!ganchos().janela_download) {
        log("janela de download indisponível: " + link.storage_file);
        return;
    }
    ganchos().janela_download(pedido);
}

// A complete copy left in TEMP by a run whose question was never answered (an emulator
// that closed at once, a dialog closed unanswered) is a download, not an installed game: it
// goes back through the download window, which reuses it and then keeps or discards it.
bool reabrir_copia_em_temp(const Corrida& c, const fs::path& caminho, bool so_baixar) {
    if (!colocacao::em_temp(c.sistema, caminho) ||
        !colocacao::copia_completa_em_temp(c.sistema, *c.storage_file))
        return false;
    log("cópia completa em TEMP, sem pedir link: " + caminho.string());
    abrir_download(c, LinkResolvido{*c.storage_file, {}, false}, so_baixar);
    return true;
}

void road(const std::vector<std::string>& argv) {
    i18n::load_language_from_db();
    // What the start did with an interrupted games-folder move is told to the player.
    if (const auto relato = mudanca::retomar(); !relato.texto.empty())
        avisar(i18n::frase("aviso.pasta_dos_jogos"), i18n::Frase{relato.texto, relato.texto});
    // An emulator update that a kill interrupted is finished before any emulator can run.
    install::retomar_atualizacoes();
    // While the launcher moves the games folder nothing may read or write it, the sweep of
    // stale jobs included.
    const bool movendo = mudanca::em_andamento();
    if (!movendo) {
        try {
            jobs::cleanup_stale();
        } catch (const std::exception& e) {
            log(std::string("limpeza de downloads parados falhou: ") + e.what());
        }
    }

    Corrida c;
    c.args = parse_args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    log_args(c.args);
    c.es_system = texto::aparar(c.args.system);
    c.rom = c.args.rom;
    if (c.es_system.empty() || c.args.rom.empty()) return;
    if (movendo) {
        log("pasta dos jogos em mudança; o jogo não é aberto");
        avisar(i18n::frase("aviso.pasta_em_mudanca"), i18n::frase("mudanca.em_andamento"));
        return;
    }

    c.sistema = storage_system(c.rom, c.es_system);
    log("sistema ES='" + c.es_system + "' armazenamento='" + c.sistema + "'");
    if (!sistema_utilizavel(c.sistema)) {
        log("sistema de armazenamento inválido: '" + c.sistema + "'");
        return;
    }

    seeder_controles::preparar(c.es_system, c.args.emulator);

    bool so_baixar = !c.args.sobaixar.empty();
    c.storage_file = match_storage_file(c.sistema, c.rom);
    // Read again once when the row changed under the claim (another runner shelved the game).
    for (int vez = 0; c.storage_file && vez < 2; ++vez) {
        auto jogo = db::get_game(c.sistema, *c.storage_file);
        if (jogo && jogo->installed && jogo->real_path && !jogo->real_path->empty()) {
            fs::path real = *jogo->real_path;
            if (paths::e_pasta(real) && arquivo_real(c.rom) && e_ancestral(real, c.rom))
                real = c.rom;
            if (paths::existe(real)) {
                if (reabrir_copia_em_temp(c, real, so_baixar)) return;
                if (minusc(c.sistema) == "ps3") repara_ps3_iso_sem_extensao(real);
                if (so_baixar) {
                    buscar_dependencias(c.sistema, *c.storage_file);
                    buscar_extras(c.sistema, *c.storage_file);
                    log("já instalado: " + real.string());
                    return;
                }
                log("instalado (db): " + real.string());
                launch_installed(c, real);
                return;
            }
            log("caminho instalado sumiu: " + real.string());
            if (colocacao::instalado_sumiu(c.sistema, *c.storage_file, *jogo->real_path) ==
                colocacao::Sumido::mudou)
                continue;
        }
        break;
    }

    // An empty or cut file at the game's name is a fake ROM a kill left short, never the game.
    if (paths::existe(c.rom) && !fakeroms::is_fake(c.rom) && !fakeroms::fake_incompleto(c.rom)) {
        if (c.storage_file && reabrir_copia_em_temp(c, c.rom, so_baixar)) return;
        if (so_baixar) {
            log("já está no disco: " + c.rom.string());
            return;
        }
        launch_installed(c, c.rom);
        return;
    }

    bool sem_conexao = false;
    auto link = resolve_storage_file(c.sistema, c.rom, &sem_conexao);
    if (!link) {
        mostrar_nao_encontrado(c.rom, sem_conexao);
        return;
    }
    if (auto job = jobs::active_job(c.sistema, link->storage_file)) {
        std::string pid = "?";
        if (auto it = job->find("pid"); it != job->end())
            if (auto* n = std::get_if<std::int64_t>(&it->second)) pid = std::to_string(*n);
        log("download em andamento pelo processo " + pid + "; o jogo não é aberto de novo");
        std::optional<std::string> state;
        if (auto it = job->find("state"); it != job->end())
            if (auto* t = std::get_if<std::string>(&it->second)) state = *t;
        avisar_ocupado(ocupacao_do_estado(state));
        return;
    }
    abrir_download(c, *link, so_baixar);
}
}  // namespace

Ocupacao ocupacao_do_estado(const std::optional<std::string>& state) {
    if (state == db::STATE_READY) return Ocupacao::aberto;
    if (state == db::STATE_DOWNLOADED || state == db::STATE_EXTRACTING) return Ocupacao::preparando;
    return Ocupacao::baixando;
}

const char* chave_da_ocupacao(Ocupacao o) {
    switch (o) {
        case Ocupacao::preparando:
            return "busy.finishing";
        case Ocupacao::aberto:
            return "busy.open";
        case Ocupacao::baixando:
            break;
    }
    return "busy.downloading";
}

std::optional<Ocupacao> ocupado_por_outro(const std::string& sistema, const std::string& storage_file) {
    try {
        const auto row = db::get_download(sistema, storage_file);
        if (row && jobs::dono(*row) == jobs::Dono::outro_processo)
            return ocupacao_do_estado(row->state);
    } catch (const std::exception& e) {
        log(std::string("job do jogo não lido: ") + e.what());
    }
    return std::nullopt;
}

std::atomic<int>& codigo_de_saida() {
    static std::atomic<int> codigo{0};
    return codigo;
}

Ganchos& ganchos() {
    static Ganchos g;
    return g;
}

Argumentos parse_args(const std::vector<std::string>& args) {
    Argumentos a;
    bool tem_home = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (contem(OPCIONAIS, arg)) {
            bool tem_valor = i + 1 < args.size() && !parece_opcao(args[i + 1]);
            *campo(a, arg) = tem_valor ? args[++i] : std::string();
        } else if (contem(ONLINE, arg) || arg == "-sobaixar") {
            if (i + 1 >= args.size() || parece_opcao(args[i + 1]))
                throw ErroUso("argumento " + arg + ": falta o valor");
            *campo(a, arg) = args[++i];
        } else if (!parece_opcao(arg) && !tem_home) {
            a.home = arg;
            tem_home = true;
        } else {
            a.repasse.push_back(arg);
        }
    }
    for (const auto& opcao : ONLINE) {
        const std::string& valor = *campo(a, opcao);
        if (!valor.empty()) {
            a.repasse.push_back(opcao);
            a.repasse.push_back(valor);
        }
    }
    return a;
}

void log(std::string_view mensagem) { paths::log("RUNNER", mensagem); }

std::string fmt_size(std::int64_t bytes) { return i18n::tamanho(static_cast<double>(bytes)); }

std::string storage_system(const fs::path& rom, const std::string& fallback) {
    auto comps = componentes(rom);
    for (std::size_t i = 0; i + 1 < comps.size(); ++i)
        if (comps[i] != "/" && iguais_sem_caixa(comps[i], "roms")) return comps[i + 1];
    return fallback;
}

bool sistema_utilizavel(const std::string& sistema) {
    return !sistema.empty() && sistema != "." && sistema != ".." &&
           sistema.find('/') == std::string::npos && sistema.find('\\') == std::string::npos &&
           sistema.find('\0') == std::string::npos;
}

std::string game_key(const std::string& sistema, const fs::path& rom) {
    std::string radical = paths::radical(nome_do_arquivo(rom));
    auto base = componentes(paths::system_dir(sistema));
    auto comps = componentes(rom);
    bool dentro = comps.size() > base.size();
    for (std::size_t i = 0; dentro && i < base.size(); ++i) dentro = base[i] == comps[i];
    if (dentro) {
        std::size_t resto = comps.size() - base.size();
        return resto > 1 ? comps[base.size()] : radical;
    }
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (iguais_sem_caixa(comps[i], sistema)) {
            if (i + 2 < comps.size()) return comps[i + 1];
            break;
        }
    }
    return radical;
}

std::optional<std::string> match_storage_file(const std::string& sistema, const fs::path& rom) {
    // A path inside TEMP (the launcher passes the store's real path) is the copy of a game
    // the store or a job knows; its components say nothing about the game's name.
    if (colocacao::em_temp(sistema, rom)) {
        try {
            if (auto file = colocacao::jogo_do_caminho_em_temp(sistema, rom)) return file;
        } catch (const std::exception& e) {
            log(std::string("cópia em TEMP sem dono conhecido: ") + e.what());
        }
    }
    return prateleira::casar_no_catalogo(sistema, game_key(sistema, rom));
}

std::optional<LinkResolvido> resolve_storage_file(const std::string& sistema, const fs::path& rom,
                                                  bool* sem_conexao) {
    LinkResolvido r;
    if (sem_conexao) *sem_conexao = false;
    r.storage_file = match_storage_file(sistema, rom).value_or(game_key(sistema, rom));
    try {
        r.link = proxy_client::get_link(sistema, r.storage_file);
        return r;
    } catch (const proxy_client::ProxyError& e) {
        log("proxy falhou para " + sistema + "/" + r.storage_file + ": " + e.what());
        if (sem_conexao) *sem_conexao = proxy_client::falha_de_conexao(e);
    }
    auto reserva = reserva::urls_reserva(sistema, r.storage_file);
    if (reserva.empty()) return std::nullopt;
    log("fonte reserva: " + std::to_string(reserva.size()) + " endereço(s)");
    r.link = proxy_client::Link{};
    r.link.urls = {reserva.front()};
    r.link.bytes = 0;
    r.link.md5 = std::nullopt;
    r.reserva = true;
    return r;
}

bool repara_ps3_iso_sem_extensao(const fs::path& ancora) {
    static const std::initializer_list<const char*> CONHECIDAS = {".bin", ".pkg", ".ps3", ".7z",
                                                                  ".iso", ".m3u", ".rar", ".zip"};
    try {
        if (minusc(paths::sufixo(nome_do_arquivo(ancora))) != ".m3u" || !paths::e_arquivo(ancora))
            return false;
        std::ifstream f(ancora, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string conteudo = ss.str();
        if (conteudo.rfind("\xEF\xBB\xBF", 0) == 0) conteudo.erase(0, 3);
        std::string alvo_txt = texto::aparar(conteudo);
        if (alvo_txt.empty() || alvo_txt.rfind("TAVIX_FAKE_ROM", 0) == 0) return false;
        fs::path alvo = alvo_txt;
        if (!paths::e_arquivo(alvo) ||
            um_de(minusc(paths::sufixo(nome_do_arquivo(alvo))), CONHECIDAS))
            return false;
        std::ifstream img(alvo, std::ios::binary);
        char id[5] = {};
        img.seekg(32769);
        if (!img.read(id, 5) || std::string(id, 5) != "CD001") return false;
        fs::path novo = alvo;
        novo += ".iso";
        if (paths::existe_sem_seguir(novo)) return false;

        fs::rename(alvo, novo);
        // The new anchor goes through a temporary file; on failure the image gets its old
        // name back, so the anchor never names a file that is gone.
        fs::path tmp = ancora;
        tmp += ".tavix.tmp";
        try {
            {
                std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
                out << novo.lexically_normal().string() << "\n";
                out.flush();
                if (!out) throw std::runtime_error("não foi possível escrever " + tmp.string());
            }
            fs::rename(tmp, ancora);
        } catch (...) {
            std::error_code ec;
            fs::remove(tmp, ec);
            fs::rename(novo, alvo, ec);
            throw;
        }
        log("reparo ps3: extensão devolvida: " + alvo.string() + " -> " + novo.string());
        return true;
    } catch (const std::exception& e) {
        log(std::string("reparo ps3 falhou: ") + e.what());
        return false;
    }
}

namespace {
// An ending as the log and the diagnosis count it: a signal as its negative number.
std::optional<int> codigo_de(const plataforma::linux::Termino& t) {
    if (t.sinal) return -*t.sinal;
    return t.codigo;
}
std::string texto_rc(const std::optional<int>& codigo) {
    return codigo ? std::to_string(*codigo) : std::string("None");
}
}  // namespace

std::optional<i18n::Frase> espera_emulador(plataforma::linux::Processo& processo,
                                           const std::string& es_system,
                                           const PerguntaDosRestantes& perguntar) {
    auto inicio = detail::relogio()();
    std::optional<int> codigo;
    try {
        // The code is the emulator's own; the game is over when its last process is.
        const auto filho = processo.esperar_filho();
        if (filho.restam) {
            log("o emulador saiu (rc=" + texto_rc(codigo_de(filho.termino)) +
                ") e o jogo segue em outros processos; esperando que terminem");
            // What still runs past the grace is put to the player, who alone may end it.
            if (perguntar && !processo.esperar(detail::graca_dos_restantes())) perguntar(processo);
        }
        if (auto fim = processo.esperar()) codigo = codigo_de(*fim);
    } catch (const std::exception& e) {
        log(std::string("espera do emulador falhou: ") + e.what());
    }
    double segundos =
        std::chrono::duration<double>(detail::relogio()() - inicio).count();
    std::string linha = "FIM " + es_system + " rc=" + texto_rc(codigo) + " " +
                        std::to_string(static_cast<long long>(segundos)) + "s";
    if (segundos < 15 && codigo && *codigo != 0)
        linha += "  <- abriu e fechou na hora; provavel falha do emulador";
    log(linha);
    std::optional<i18n::Frase> motivo;
    try {
        motivo = emulators::explicar_saida_rapida(codigo, segundos);
    } catch (const std::exception& e) {
        log(std::string("diagnóstico da saída falhou: ") + e.what());
    }
    if (motivo) {
        log("emulador nao abriu: " + motivo->pt.substr(0, motivo->pt.find('\n')));
        codigo_de_saida() = emulators::RUNNER_EMULADOR_NAO_ABRIU;
    }
    return motivo;
}

namespace detail {
std::chrono::milliseconds& graca_dos_restantes() {
    static std::chrono::milliseconds graca{8000};
    return graca;
}

std::function<std::chrono::steady_clock::time_point()>& relogio() {
    static std::function<std::chrono::steady_clock::time_point()> r = [] {
        return std::chrono::steady_clock::now();
    };
    return r;
}
}  // namespace detail

void backup_saves(const std::string& es_system) {
    // Play has ended: a room's password leaves RetroArch's append file before anything else.
    plataforma::linux::emuladores::esquecer_senha_netplay(es_system);
    try {
        int n = saves::backup_apos_jogo(es_system);
        if (n > 0) log("saves de " + es_system + ": " + std::to_string(n) + " cópia(s)");
    } catch (const std::exception& e) {
        log(std::string("backup falhou: ") + e.what());
    } catch (...) {
        log("backup falhou");
    }
}

void baixar_dependencias(const std::string& sistema, const std::vector<std::string>& faltam,
                         const downloader::ProgressCb& progresso, const downloader::Evento* cancel) {
    try {
        const auto falhas = emufix::fetch_arcade_deps(sistema, faltam, progresso, cancel);
        if (falhas.empty()) return;
        std::string nomes;
        for (const auto& f : falhas) nomes += (nomes.empty() ? "" : ", ") + f;
        log("dependências não instaladas: " + nomes);
    } catch (const std::exception& e) {
        log(std::string("dependências não instaladas: ") + e.what());
    }
}

void baixar_extras(const std::string& sistema, const std::string& jogo,
                   const extras::OpcoesBaixar& op, const std::string& se_cancelado) {
    try {
        const auto r = extras::baixar(sistema, jogo, op);
        if (!r.falhas.empty()) {
            std::string nomes;
            for (const auto& f : r.falhas) nomes += (nomes.empty() ? "" : ", ") + f;
            log("extras que ficaram para depois: " + nomes);
        }
    } catch (const evento::Cancelamento&) {
        log(se_cancelado);
    } catch (const std::exception& e) {
        log(std::string("extras falharam: ") + e.what());
    }
}

namespace {

// The emulator held for this run's game, from the check before its launch to its exit. The
// check runs on the main thread; the wait that lets it go may run on another.
struct Reservado {
    std::mutex m;
    std::optional<install::ReservaEmulador> reserva;
};
Reservado& reservado() {
    static Reservado r;
    return r;
}

// The pre-launch checks of one ready emulator (see impedimento_para_abrir).
std::optional<Impedimento> impedimento_do_pronto(const plataforma::linux::emuladores::Pronto& pronto) {
    try {
        // Only an emulator of the system's own folders is updated by this system.
        const auto& e = pronto.opcao.emulador;
        std::optional<std::string> nome;
        if (pronto.binario.origem == "local" && e.pasta) nome = "linux/" + *e.pasta;
        if (pronto.binario.origem == "windows" && e.pasta_windows) nome = *e.pasta_windows;
        if (!nome) return std::nullopt;
        std::lock_guard<std::mutex> g(reservado().m);
        auto& r = reservado().reserva;
        // A new hold is taken before an earlier one of this run goes, so that no update can
        // begin in between. Held from here on: no update can begin before the emulator exits,
        // and what follows is asked under that hold.
        install::ReservaEmulador nova(*nome);
        if (nova.em_atualizacao()) {
            r.reset();
            log("emulador " + *nome + " em atualização em outro processo; o jogo não é aberto");
            return Impedimento{i18n::frase("aviso.emulador_em_atualizacao"),
                               i18n::frase("aviso.emulador_em_atualizacao_texto", {{"nome", e.nome}})};
        }
        if (!nova.reservada()) {
            log("emulador " + *nome + " não reservado para o jogo: " + std::strerror(nova.erro()));
        }
        // The player's saves and memory cards wait in an update's stash: what the game wrote
        // in their place would be replaced when they come back.
        if (const auto guarda = install::dados_pendentes(*nome)) {
            r.reset();
            log("dados do emulador " + *nome + " ainda em " + guarda->string() + "; o jogo não é aberto");
            return Impedimento{i18n::frase("aviso.dados_fora"),
                               i18n::frase("aviso.dados_fora_texto",
                                           {{"nome", e.nome},
                                            {"guarda", guarda->string()},
                                            {"pasta", install::pasta_destino(*nome).string()}})};
        }
        r = std::move(nova);
    } catch (const std::exception& e) {
        log(std::string("checagem do emulador antes do jogo falhou: ") + e.what());
    }
    return std::nullopt;
}

// The pre-launch checks of the emulator found ready by the Linux emulator check; a refusal
// is shown.
bool liberado(const plataforma::linux::emuladores::Pronto& pronto) {
    if (const auto imp = impedimento_do_pronto(pronto)) {
        avisar(imp->titulo, imp->texto);
        return false;
    }
    return true;
}

}  // namespace

std::optional<Impedimento> impedimento_para_abrir(const std::string& es_system, const std::string& emulator,
                                                  const std::string& core, const std::optional<fs::path>& rom) {
    namespace emu = plataforma::linux::emuladores;
    std::optional<emu::Pronto> pronto;
    try {
        pronto = emu::selecionar(emu::escolher(es_system, emulator, core, rom));
    } catch (const std::exception& e) {
        log("checagem do emulador de " + es_system + " antes do jogo falhou: " + e.what());
    }
    if (!pronto) return std::nullopt;  // the launch itself tells what is missing
    return impedimento_do_pronto(*pronto);
}

void soltar_emulador() {
    std::lock_guard<std::mutex> g(reservado().m);
    reservado().reserva.reset();
}

std::vector<int> descritores_da_reserva() {
    std::lock_guard<std::mutex> g(reservado().m);
    const auto& r = reservado().reserva;
    if (!r || r->descritor() < 0) return {};
    return {r->descritor()};
}

bool garante_emulador_linux(const std::string& es_system, const std::string& emulator,
                            const std::string& core) {
    namespace emu = plataforma::linux::emuladores;
    emu::Escolha escolha;
    std::optional<std::pair<emu::Opcao, std::string>> candidato;
    try {
        escolha = emu::escolher(es_system, emulator, core);
        if (escolha.opcoes.empty() || escolha.indisponivel()) {
            avisar(i18n::frase("aviso.sem_linux"), escolha.motivo());
            return false;
        }
        if (const auto pronto = emu::selecionar(escolha)) return liberado(*pronto);
        candidato = emu::a_baixar(escolha);
    } catch (const std::exception& e) {
        log("checagem do emulador de " + es_system + " no Linux falhou: " + e.what());
        return true;
    }
    std::optional<emu::Opcao> primeira;
    for (const auto& o : escolha.opcoes) {
        if (o.emulador.status != emu::INDISPONIVEL) {
            primeira = o;
            break;
        }
    }
    if (candidato) {
        log("emulador ausente, buscando " + candidato->second);
        ResultadoEmulador r;
        if (ganchos().janela_emulador) {
            r = ganchos().janela_emulador(candidato->second);
        } else {
            log("janela do emulador indisponível: " + candidato->second);
        }
        if (r.cancelado) return false;
        std::optional<emu::Pronto> baixado;
        try {
            emu::limpar_cache();
            baixado = emu::pronto(candidato->first);
        } catch (const std::exception& e) {
            log(std::string("emulador baixado não conferido: ") + e.what());
        }
        // The emulator just fetched is asked what every launch asks.
        if (baixado) return liberado(*baixado);
        primeira = candidato->first;
    }
    avisar(i18n::frase("aviso.falta_emulador"), primeira ? emu::como_instalar(*primeira) : escolha.motivo());
    return false;
}

bool garante_proton() {
    try {
        if (plataforma::linux::proton::encontrar_runtime()) return true;
    } catch (const std::exception& e) {
        log(std::string("procura do Proton falhou: ") + e.what());
        return true;
    }
    avisar(i18n::frase("aviso.falta_proton"), i18n::frase(plataforma::linux::proton::SEM_PROTON));
    return false;
}

int executar(const std::vector<std::string>& argv) {
    // The core's own start first (roots, data folder), then the controller-enumeration child,
    // which touches neither the store nor a window.
    // Until the store can be read, the player's language is the system's: a folder that
    // cannot be used is told in it.
    i18n::set_language(i18n::lingua_do_sistema());
    try {
        core::inicializar();
    } catch (const paths::RaizInvalida& e) {
        std::cerr << "TAVIX Runner: " << e.what() << std::endl;
        // Started from EmulationStation, the player reads no terminal: the cause goes on
        // screen, except in the child mode, which has no window.
        if (!seeder_controles::e_modo_filho(argv))
            avisar(i18n::frase("aviso.raiz_invalida"), frase_do_erro(e));
        return 1;
    }
    if (seeder_controles::atender_flag(argv)) return 0;
    // A store another program keeps busy is seen at once, with a way out that ends the run
    // here: nothing of this run's work is left half done that a kill would not leave too.
    mostrar_esperas_do_banco([] {
        log("fim: o jogador desistiu de esperar pelos dados do TAVIX");
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    });
    Ganchos& g = ganchos();
    if (!g.janela_emulador) g.janela_emulador = rodar_janela_emulador;
    if (!g.copia_em_temp) g.copia_em_temp = colocacao::reusar_copia_em_temp;
    if (!g.lancar) g.lancar = lancar;
    try {
        road(argv);
    } catch (const ErroUso& e) {
        std::cerr << USO << "\n" << "TAVIX Runner: erro: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        // The player is in EmulationStation and reads no terminal: the cause goes on screen.
        std::cerr << "TAVIX Runner: " << e.what() << std::endl;
        log(std::string("erro: ") + e.what());
        avisar(i18n::frase("aviso.nao_deu_para_abrir"), frase_do_erro(e));
        return 1;
    }
    int codigo = codigo_de_saida().load();
    return codigo != 0 ? codigo : 0;
}

}  // namespace tavix::runner
