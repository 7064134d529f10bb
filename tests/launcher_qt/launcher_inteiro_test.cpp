// ctest: sozinho
// main: _Exit
// The whole TAVIX Launcher in this process, started the way its main starts it (the page
// registration's hooks, the guarded start-up block, then the window), on a realistic install:
// twelve consoles and 2,000 games synced from the loopback link proxy, installed games with
// covers, save units, the translation catalogue, the members' catalogue, the collection list,
// EmulationStation's files, the room service and one virtual game controller. The controller
// walks every section with RB and back with LB; each page is entered, reached with one
// direction press and left with B, and kept as a screenshot grabbed from the X server.
//
// The virtual pad lives in the SDL2 the core opened in this process, and the navigation reads
// only while the launcher is the active application: the window gets an X server of its own.
#include <SDL.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QSlider>
#include <QScrollBar>
#include <QScrollArea>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QTextBrowser>
#include <QComboBox>
#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocumentFragment>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher_qt/launcher.hpp"
#include "launcher_qt/registro.hpp"
#include "media_proxy/media_proxy.hpp"
#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/mapeamento.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/sync.hpp"
#include "tavix_core/telemetria.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/features_es.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/instaladores_falsos.hpp"
#include "tests/support/membros_falso.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/instalador_linux.hpp"
#include "ui_qt/manter_descartar.hpp"
#include "tests/support/traducoes_falsas.hpp"
#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sobreposicao.hpp"
#include "ui_qt/tela_catalogo.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"
#include "ui_qt/tela_colecoes.hpp"
#include "ui_qt/tela_config.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_emuladores.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/tela_online_amigos.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_paineis.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/tela_saves.hpp"
#include "ui_qt/tela_sync.hpp"
#include "ui_qt/tela_traducoes.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::launcher {
namespace {

// Before the QApplication connects anywhere: this process's own X server.
const bool servidor_proprio = teste::servidor_x_proprio();

namespace fs = std::filesystem;
using nlohmann::json;
using Json = nlohmann::ordered_json;
using teste::escrever_arquivo;

// SDL's button numbers of a virtual game controller.
enum Botao { B = 1, LB = 9, RB = 10, DIREITA = 14 };

// The twelve consoles of the install: id, the storage file's suffix, and how many games.
struct Console {
    const char* id;
    const char* sufixo;
    int jogos;
};
constexpr Console CONSOLES[] = {
    {"nes", ".zip", 167},       {"snes", ".zip", 167},      {"n64", ".zip", 167},  {"gb", ".zip", 167},
    {"gba", ".zip", 167},       {"megadrive", ".zip", 167}, {"mastersystem", ".zip", 167},
    {"psx", ".chd", 167},       {"ps2", ".iso", 166},       {"psp", ".iso", 166},  {"dreamcast", ".chd", 166},
    {"switch", ".nsp", 166},
};

// Game names as a catalogue has them: a few words, a region, an index that keeps them apart.
std::string nome_de_jogo(int i) {
    static const char* const A[] = {"Super", "Mega", "Turbo", "Final", "Grande", "Pequeno", "Rei", "Cidade",
                                    "Lenda", "Noite", "Estrela", "Trovão", "Reino", "Corrida"};
    static const char* const B[] = {"Aventura", "Quest", "Racer", "Fighter", "Dragão", "Ninja", "Soccer", "Tennis",
                                    "Castelo", "Galáxia", "Pirata", "Robô", "Floresta"};
    static const char* const R[] = {"(Brasil)", "(USA)", "(Europe)", "(Japan)"};
    return std::string(A[i % 14]) + " " + B[(i / 14) % 13] + " " + std::to_string(1 + i / 182) + " " + R[i % 4];
}

std::string png(int largura, int altura, QColor cor, const QString& texto = {}) {
    QImage img(largura, altura, QImage::Format_RGB32);
    img.fill(cor);
    if (!texto.isEmpty()) {
        QPainter p(&img);
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setPixelSize(largura / 8);
        f.setBold(true);
        p.setFont(f);
        p.drawText(img.rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, texto);
    }
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return bytes.toStdString();
}

// A file of `tamanho` bytes that takes almost no room: a few bytes of header, then a hole.
void arquivo_esparso(const fs::path& p, std::int64_t tamanho) {
    escrever_arquivo(p, "TAVIX-TESTE");
    fs::resize_file(p, static_cast<std::uintmax_t>(tamanho));
}

// Every line of tavix.log that tells of a fault.
const QRegularExpression LINHA_DE_ERRO(
    QStringLiteral("erro|falh|exce|inválid|ilegív|interromp|não consegui|não foi possível|recusad|abort"),
    QRegularExpression::CaseInsensitiveOption);

// Three open rooms of other players as the room service lists them; the second one is in a
// match with `jogadores` players and `espectadores` watching.
Json tres_salas(int jogadores, int espectadores) {
    Json lista = Json::array();
    const char* const salas[][3] = {{"snes", "Super Aventura 1 (Brasil)", "Bia"},
                                    {"megadrive", "Mega Racer 2 (USA)", "Caio"},
                                    {"psx", "Turbo Fighter 3 (Europe)", "Duda"}};
    int id = 1;
    for (const auto& s : salas) {
        lista.push_back({{"id", id},
                         {"jogo", {{"sistema", s[0]}, {"arquivo", std::string(s[1]) + ".zip"}, {"nome", s[1]}}},
                         {"core", "snes9x"},
                         {"estado", id == 2 ? "jogando" : "aberta"},
                         {"dono", {{"lic", 100 + id}, {"apelido", s[2]}, {"avatar", "fogo"}, {"uf", "RJ"}}},
                         {"jogadores", id == 2 ? jogadores : 1},
                         {"vagas", 2},
                         {"espectadores", id == 2 ? espectadores : 0},
                         {"aceita_espectadores", true}});
        ++id;
    }
    return lista;
}

class LauncherInteiro : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        relogio_.start();
        InstalacaoTemporaria::SetUp();
        ASSERT_TRUE(servidor_proprio) << "Xvfb próprio indisponível";
        ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        ::unsetenv("TAVIX_TELA_INICIAL");
        ::unsetenv("TAVIX_STEAM_DECK");
        // Nothing may leave the machine: no built-in fallback or mirror address.
        proxy_client::detail::ajustes().fallback_padrao = "";
        proxy_client::detail::ajustes().mirror_folder_padrao = "";

        catalogo_e_disco();
        if (HasFatalFailure()) return;
        marca("catálogo sincronizado");
        traducoes_e_colecoes();
        membros();
        arquivos_do_es();
        saves();

        salas_ = std::make_unique<teste::ServicoSalas>();
        ::setenv(online::VARIAVEL_URL, salas_->url("/online/ws").c_str(), 1);
        // A member's account: the token step answers as the maker's service would.
        ui::ControleOnline::definir_obter_passe([] { return Json{{"ok", true}, {"token", "passe-do-teste"}}; });

        teste::fixar_locais_de_teste(raiz());
        ASSERT_TRUE(controles::sdl_disponivel());
        controles::listar();  // SDL's controller subsystems run from here on
        // SDL's own game-controller layout (no vendor id, so no mapping of a real pad
        // replaces it): button numbers are SDL's button names.
        pad_ = teste::ligar("Pad Virtual", 15, 6, 0, true);
        ASSERT_NE(pad_.j, nullptr);
    }

    void TearDown() override {
        if (janela_) {
            if (auto* ctl = qobject_cast<ui::ControleOnline*>(janela_->online.data())) ctl->parar();
            janela_.reset();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ui::ControleOnline::definir_obter_passe(nullptr);
        ganchos() = Ganchos{};
        // The next case of this program starts with no pad of this one: the controllers page
        // would list them all.
        if (pad_.j) SDL_JoystickClose(pad_.j);
        pad_ = {};
        teste::desligar_virtuais();
        i18n::set_language("pt");
    }

    // ---- the install ----

    // The catalogue of the loopback proxy synced into the store (2,000 fake ROMs), and two
    // installed games with covers in six of the consoles.
    void catalogo_e_disco() {
        cat_ = std::make_unique<teste::CatalogoFalso>();
        int n = 0;
        for (const Console& c : CONSOLES) {
            json lista = json::array();
            for (int i = 0; i < c.jogos; ++i, ++n) {
                const std::string nome = nome_de_jogo(n);
                std::string arquivo = nome;
                // The console's files carry the title id that the translations read.
                if (std::string(c.id) == "switch") {
                    char tid[17];
                    std::snprintf(tid, sizeof tid, "0100%08X0000", 0xA000 + i);
                    arquivo += " [" + std::string(tid) + "][v0]";
                }
                lista.push_back(teste::jogo(arquivo + c.sufixo, nome, 4'000'000 + 7'919LL * n));
            }
            cat_->console(c.id, std::move(lista));
        }
        const sync::SyncResult r = sync::sync_all_systems();
        ASSERT_EQ(db::all_systems().size(), 12u);
        std::size_t jogos = 0;
        for (const Console& c : CONSOLES) jogos += db::games_for_system(c.id).size();
        ASSERT_EQ(jogos, 2000u);
        (void)r;

        // Installed: the real file in place of the fake ROM, its size in the store, and the
        // cover where EmulationStation's scraper leaves it.
        const std::vector<QColor> cores = {QColor(0xC0392B), QColor(0x2471A3), QColor(0x1E8449),
                                           QColor(0x7D3C98), QColor(0xB9770E), QColor(0x117A65)};
        int k = 0;
        for (const char* s : {"snes", "gba", "megadrive", "psx", "ps2", "switch"}) {
            // The console's first game by name (among the first cards of the catalogue) and
            // one further down.
            const auto linhas = por_nome(s);
            for (std::size_t i : {std::size_t{0}, std::size_t{40}}) {
                const db::Jogo& j = linhas.at(i);
                const fs::path rom = paths::system_dir(s) / fakeroms::fake_rom_name(s, j.file);
                const std::int64_t tamanho = std::string(s) == "ps2"   ? 4'300'000'000LL
                                             : std::string(s) == "psx" ? 540'000'000LL
                                             : std::string(s) == "switch" ? 6'100'000'000LL
                                                                          : 4'194'304LL;
                fs::remove(rom);
                arquivo_esparso(rom, tamanho);
                db::set_game_installed(s, j.file, true, tamanho, rom.string());
                escrever_arquivo(paths::system_dir(s) / "images" / (rom.stem().string() + "-image.png"),
                                 png(300, 420, cores[static_cast<std::size_t>(k++) % cores.size()],
                                     QString::fromStdString(j.name.value_or(j.file))));
            }
            // The next sync's art step ties the covers into the console's gamelist.
            sync::wire_local_art(s);
        }
    }

    // A console's games in the store, by name.
    static std::vector<db::Jogo> por_nome(const std::string& sistema) {
        auto linhas = db::games_for_system(sistema);
        std::sort(linhas.begin(), linhas.end(), [](const db::Jogo& a, const db::Jogo& b) { return a.name < b.name; });
        return linhas;
    }

    // The translation catalogue (two of its games installed) and the collection list, on the
    // proxy's own server.
    void traducoes_e_colecoes() {
        trad_ = std::make_unique<teste::TraducoesFalsas>(cat_->servidor());
        const auto sw = por_nome("switch");
        json lista = json::array();
        for (std::size_t i : {std::size_t{0}, std::size_t{40}, std::size_t{90}}) {
            const std::string& f = sw.at(i).file;
            const std::string tid = f.substr(f.find('[') + 1, 16);
            lista.push_back(json{{"id", "t" + std::to_string(i)},
                             {"jogo", sw.at(i).name.value_or(f)},
                             {"title_id", tid},
                             {"equipe", "Fãs do Brasil"},
                             {"pacotes", json::array({{{"versao_jogo", "1.0.0"}, {"arquivo", "t" + std::to_string(i) + ".zip"}}})}});
        }
        trad_->catalogo({{"traducoes", lista}});
        // The collections' packages are listed by the same link proxy (its installer folder
        // answers the listing; the translations' packages are not fetched in this test).
        inst_ = std::make_unique<teste::InstaladoresFalsos>(cat_->servidor());
        constexpr std::int64_t GiB = 1LL << 30, MiB = 1LL << 20;
        inst_->listagem({{"colecao_nintendo_sem_videos.zip", GiB},     {"colecao_nintendo_com_videos.zip", 4 * GiB},
                         {"colecao_playstation_sem_videos.zip", 2 * GiB}, {"colecao_playstation_com_videos.zip", 5 * GiB},
                         {"colecao_sega_sem_videos.zip", 512 * MiB},   {"colecao_sega_com_videos.zip", GiB},
                         {"colecao_arcade_sem_videos.zip", 3 * GiB},   {"colecao_arcade_com_videos.zip", 8 * GiB},
                         {"colecao_xbox_sem_videos.zip", GiB},         {"colecao_xbox_com_videos.zip", 2 * GiB},
                         {"colecao_outros_sem_videos.zip", 100 * MiB}, {"colecao_outros_com_videos.zip", GiB}});
        // The installation's bootstrap file as the maker ships it: the link proxy and the
        // telemetry service, both on the loopback.
        cat_->servidor().rota(telemetria::CAMINHO_EVENTOS, teste::json({{"ok", true}}));
        json bootstrap = json::parse(teste::ler_arquivo(paths::BOOTSTRAP_FILE));
        bootstrap[telemetria::CHAVE_ENDERECO] = cat_->servidor().base();
        escrever_arquivo(paths::BOOTSTRAP_FILE, bootstrap.dump());
    }

    // The members' catalogue: two categories and a page of games with covers.
    void membros() {
        membros_ = std::make_unique<teste::MembrosFalso>();
        membros_->configurar("jogador@exemplo.com");
        membros_->categorias({{"categories",
                               {{{"id", 7}, {"name", "PlayStation 2"}, {"platform_group", "playstation"}, {"total", 4}},
                                {{"id", 9}, {"name", "Super Nintendo"}, {"platform_group", "nintendo"}, {"total", 4}}}}});
        json jogos = json::array();
        const char* const nomes[] = {"Estrada Veloz", "Ilha Perdida", "Guerreiros do Sol", "Mundo Azul",
                                     "Castelo Sombrio", "Pé na Bola", "Turma do Bairro", "Voo Livre"};
        for (int i = 0; i < 8; ++i) {
            const std::string capa = "/capas/m" + std::to_string(i) + ".png";
            membros_->servidor().rota(capa, teste::Rota{.cabecalhos = {{"Content-Type", "image/png"}},
                                                        .corpo = png(300, 420, QColor::fromHsv(i * 45, 160, 170),
                                                                     QString::fromUtf8(nomes[i]))});
            jogos.push_back({{"id", "m" + std::to_string(i)},
                             {"name", nomes[i]},
                             {"category", i % 2 ? "Super Nintendo" : "PlayStation 2"},
                             {"size_label", i % 2 ? "3,5 MB" : "2,1 GB"},
                             {"cover_url", membros_->servidor().url(capa)},
                             {"links", json::array({{{"url", membros_->servidor().url("/jogo/" + std::to_string(i))}}})}});
        }
        membros_->jogos({{"games", jogos}, {"page", 1}, {"pages", 1}, {"total", 8}});
    }

    // EmulationStation's systems, features and settings, for the emulators page.
    void arquivos_do_es() {
        std::string sistemas = "<?xml version=\"1.0\"?>\n<systemList>\n";
        const std::map<std::string, std::string> emuladores = {
            {"nes", "<emulator name=\"libretro\"><cores><core>mesen</core><core>fceumm</core></cores></emulator>"},
            {"snes", "<emulator name=\"libretro\"><cores><core>snes9x</core><core>bsnes</core></cores></emulator>"},
            {"n64", "<emulator name=\"libretro\"><cores><core>mupen64plus_next</core></cores></emulator>"},
            {"gb", "<emulator name=\"libretro\"><cores><core>gambatte</core><core>sameboy</core></cores></emulator>"},
            {"gba", "<emulator name=\"libretro\"><cores><core>mgba</core></cores></emulator>"},
            {"megadrive", "<emulator name=\"libretro\"><cores><core>genesis_plus_gx</core></cores></emulator>"},
            {"mastersystem", "<emulator name=\"libretro\"><cores><core>genesis_plus_gx</core></cores></emulator>"},
            {"psx", "<emulator name=\"libretro\"><cores><core>swanstation</core></cores></emulator>"
                    "<emulator name=\"duckstation\" />"},
            {"ps2", "<emulator name=\"pcsx2\" />"},
            {"psp", "<emulator name=\"ppsspp\" />"},
            {"dreamcast", "<emulator name=\"libretro\"><cores><core>flycast</core></cores></emulator>"},
            {"switch", "<emulator name=\"ryujinx\" />"},
        };
        for (const Console& c : CONSOLES)
            sistemas += std::string("  <system><name>") + c.id + "</name><emulators>" + emuladores.at(c.id) +
                        "</emulators></system>\n";
        sistemas += "</systemList>\n";
        escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg", sistemas);
        escrever_arquivo(otimizador::emulador::arquivo_features(), teste::features_es({"duckstation", "ryujinx"}));

        escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n"
                                                        "\t<string name=\"windows.HiddenExt\" value=\"iso\" />\n"
                                                        "</config>\n");
    }

    // Save units of the emulators' common save folder.
    void saves() {
        const fs::path s = raiz() / "saves";
        escrever_arquivo(s / "snes" / (nome_de_jogo(170) + ".srm"), std::string(8192, 'm'));
        escrever_arquivo(s / "gba" / (nome_de_jogo(700) + ".sav"), std::string(131072, 'g'));
        escrever_arquivo(s / "psx" / "memcards" / "cartao1.mcd", std::string(131072, 'p'));
        escrever_arquivo(s / "ps2" / "Mcd001.ps2", std::string(1 << 20, 'x'));
    }

public:
    // For the checks below, which run the same way in each language.
    bool pronta_(const QString& chave) const { return pronta(chave); }
    QImage captura_() { return captura(); }

protected:
    // ---- the launcher ----

    // The start-up as main runs it, once the data is in place.
    void abrir() {
        registrar_tudo();
        log_antes_ = log();
        detail::bloco_protegido();
        try {
            proxy_ = std::make_unique<media_proxy::MediaProxyServer>();
        } catch (...) {
            proxy_.reset();
        }
        // The pointer rests outside the window, so no card shows a hover in the pictures.
        QCursor::setPos(1279, 799);
        janela_.reset(detail::montar_janela(*qApp, proxy_.get()));
        ASSERT_TRUE(janela_);
        janela_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        nav_ = qobject_cast<ui::NavegacaoControle*>(janela_->navegacao.data());
        ASSERT_NE(nav_, nullptr);
        QObject::connect(nav_, &ui::NavegacaoControle::estados, nav_, [this] { ++sondagens_; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return sondagens_ > 2; }, 5000)) << "the navigation does not poll";
    }

    // One press of a pad button, seen by at least one poll, then released and seen again.
    void tocar(int botao) {
        const int antes = sondagens_;
        SDL_JoystickSetVirtualButton(pad_.j, botao, 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sondagens_ >= antes + 2; }, 5000));
        const int solto = sondagens_;
        SDL_JoystickSetVirtualButton(pad_.j, botao, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sondagens_ >= solto + 2; }, 5000));
        QCoreApplication::processEvents();
    }

    // How long each part took, for whoever reads the test's output.
    void marca(const std::string& o_que) {
        std::cout << "[" << relogio_.elapsed() << " ms] " << o_que << std::endl;
    }

    std::string log() const {
        return paths::existe(paths::LOG_FILE) ? teste::ler_arquivo(paths::LOG_FILE) : std::string();
    }

    // The room service's messages of type `t` so far.
    std::size_t recebidas(const std::string& t) const {
        std::size_t n = 0;
        for (const auto& e : salas_->eventos("mensagem")) {
            if (!e.contains("texto")) continue;
            try {
                if (Json::parse(e["texto"].get<std::string>()).value("t", "") == t) ++n;
            } catch (...) {
            }
        }
        return n;
    }

    template <class T>
    T* pagina(const char* chave) const {
        return qobject_cast<T*>(janela_->telas.at(QString::fromLatin1(chave)));
    }

    // Something each page's entry hook changes, read before and after an entry; none where
    // the hook shows nothing (the graphics page has none; the sync page builds its list, the
    // emulators page its rows while nothing they show changed, and the settings page its
    // downloads tab on the first entry only).
    std::optional<std::string> testemunha(const QString& chave, int visita) const {
        auto ptr = [](const void* p) { return std::to_string(reinterpret_cast<std::uintptr_t>(p)); };
        if (chave == "inicio") return ptr(pagina<ui::TelaInicio>("inicio")->hero.data());
        if (chave == "jogos") {
            const auto c = pagina<ui::TelaJogos>("jogos")->cartoes();
            return c.isEmpty() ? std::string() : ptr(c.front());
        }
        if (chave == "catalogo") return pagina<ui::TelaCatalogo>("catalogo")->timer_estados->isActive() ? "ativo" : "parado";
        if (chave == "traducoes") return std::to_string(trad_->pedidos_de_catalogo());
        if (chave == "emuladores" && visita == 0) {
            const auto& l = pagina<ui::TelaEmuladores>("emuladores")->linhas;
            return l.empty() ? std::string() : ptr(l.front());
        }
        if (chave == "controles") {
            QLayoutItem* item = pagina<ui::TelaControles>("controles")->faixa_layout->itemAt(0);
            return item ? ptr(item->widget()) : std::string();
        }
        if (chave == "online") return std::to_string(recebidas("listar_salas"));
        if (chave == "saves") {
            const auto& c = pagina<ui::TelaSaves>("saves")->cartoes;
            return c.empty() ? std::string() : ptr(c.front());
        }
        if (chave == "sync" && visita == 0) return std::to_string(pagina<ui::TelaSync>("sync")->linhas().size());
        if (chave == "colecoes") return std::to_string(recarregadas_);
        if (chave == "config" && visita == 0)
            return pagina<ui::TelaConfig>("config")->downloads_montado() ? "montado" : "por montar";
        return std::nullopt;
    }

    // What a page needs before its picture: its readings landed.
    bool pronta(const QString& chave) const {
        if (chave == "catalogo") {
            auto* t = pagina<ui::TelaCatalogo>("catalogo");
            return !t->carregando() && !t->grade->itens().empty();
        }
        if (chave == "traducoes") {
            auto* t = pagina<ui::TelaTraducoes>("traducoes");
            return !t->carregando() && !t->cartoes().empty();
        }
        if (chave == "colecoes") return !pagina<ui::TelaColecoes>("colecoes")->carregando();
        if (chave == "saves") return pagina<ui::TelaSaves>("saves")->tarefas_rodando() == 0;
        if (chave == "emuladores") return !pagina<ui::TelaEmuladores>("emuladores")->montando();
        if (chave == "online") {
            // The three rooms the service listed, each a row of the table.
            auto* p = pagina<ui::TelaOnline>("online")->painel_salas;
            int linhas = 0;
            for (int i = 0; i < p->linhas->count(); ++i) {
                QWidget* w = p->linhas->itemAt(i)->widget();
                if (w && w->objectName() == QStringLiteral("tabelaLinha")) ++linhas;
            }
            return p->isVisible() && linhas == 3;
        }
        return true;
    }

    // The window as the X server shows it, once its sidebar is painted.
    QImage captura() {
        QImage img;
        const bool pintada = QTest::qWaitFor(
            [&] {
                janela_->raise();
                const QPoint origem = janela_->mapToGlobal(QPoint(0, 0));
                img = janela_->screen()
                          ->grabWindow(0, origem.x(), origem.y(), janela_->width(), janela_->height())
                          .toImage();
                return img.size() == janela_->size() &&
                       teste::pixel(img, 10, janela_->logo->mapTo(janela_.get(), QPoint(0, 4)).y()).name() ==
                           QStringLiteral("#111111");
            },
            10000);
        EXPECT_TRUE(pintada) << "the window never showed painted";
        return img;
    }

    // Saves the picture as "<key>.png"; the page area must differ from the previous page's.
    void salvar(const QString& chave) {
        const QString pasta = teste::pasta_capturas() + QStringLiteral("/launcher_inteiro");
        QDir().mkpath(pasta);
        const QImage img = captura();
        EXPECT_TRUE(img.save(pasta + u'/' + chave + QStringLiteral(".png"), "PNG")) << chave.toStdString();
        const QRect area(ui::tokens::LARGURA_LATERAL, ui::Janela::ALTURA_BARRA, img.width() - ui::tokens::LARGURA_LATERAL,
                         img.height() - ui::Janela::ALTURA_BARRA);
        const QImage pagina = img.copy(area);
        EXPECT_NE(pagina, ultima_pagina_) << chave.toStdString() << ": the page area did not change";
        ultima_pagina_ = pagina;
    }

    teste::PastaTemporaria run_{"tavix-run"};
    std::unique_ptr<teste::CatalogoFalso> cat_;
    std::unique_ptr<teste::TraducoesFalsas> trad_;
    std::unique_ptr<teste::InstaladoresFalsos> inst_;
    std::unique_ptr<teste::MembrosFalso> membros_;
    std::unique_ptr<teste::ServicoSalas> salas_;
    teste::ControleVirtual pad_;
    std::unique_ptr<media_proxy::MediaProxyServer> proxy_;
    std::unique_ptr<ui::Janela> janela_;
    ui::NavegacaoControle* nav_ = nullptr;
    int sondagens_ = 0;
    int recarregadas_ = 0;
    std::string log_antes_;
    QElapsedTimer relogio_;
    QImage ultima_pagina_;
};

TEST_F(LauncherInteiro, EveryPageByControllerOnARealisticInstall) {
    abrir();
    ASSERT_FALSE(HasFatalFailure());
    marca("janela aberta");
    QObject::connect(pagina<ui::TelaColecoes>("colecoes"), &ui::TelaColecoes::recarregada, janela_.get(),
                     [this] { ++recarregadas_; });

    // Online play starts from the start-up's timer: the room service hears the greeting and
    // answers with the member's profile and the open rooms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recebidas("ola") >= 1; }, 15000)) << "no connection to the room service";
    ASSERT_TRUE(salas_->comando({{"cmd", "enviar_json"},
                                 {"json", {{"t", "bem_vindo"},
                                           {"eu", {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}}},
                                           {"precisa_apelido", false}}}}));
    auto* ctl = qobject_cast<ui::ControleOnline*>(janela_->online.data());
    ASSERT_NE(ctl, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl->conectado(); }, 10000));
    const Json lista = tres_salas(1, 0);
    ASSERT_TRUE(salas_->comando({{"cmd", "enviar_json"}, {"json", {{"t", "salas"}, {"lista", lista}}}}));

    std::map<QString, int> visitas;
    std::set<QString> fotografadas;
    auto secao = [&] { return janela_->secao_atual().value_or(QString()); };
    // The page on show: its sidebar item checked and selected, its picture taken once, one
    // direction press into the page and B back to its item.
    auto conferir = [&](const QString& chave) {
        SCOPED_TRACE(chave.toStdString());
        EXPECT_EQ(secao(), chave);
        ui::ItemNavegacao* item = janela_->botoes.at(chave);
        EXPECT_EQ(janela_->grupo->checkedButton(), item);
        EXPECT_EQ(nav_->alvo.data(), item);
        ui::Pagina* p = janela_->telas.at(chave);
        EXPECT_TRUE(p->isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return pronta(chave); }, 20000)) << "the page never finished loading";
        if (fotografadas.insert(chave).second) {
            QTest::qWait(400);  // fades and covers
            salvar(chave);
        }
        ASSERT_NO_FATAL_FAILURE(tocar(DIREITA));
        QWidget* alvo = nav_->alvo.data();
        EXPECT_TRUE(alvo && p->isAncestorOf(alvo)) << "the press selected "
                                                   << (alvo ? alvo->metaObject()->className() : "nothing");
        EXPECT_EQ(ui::aberta(janela_.get()), nullptr);
        ASSERT_NO_FATAL_FAILURE(tocar(B));
        EXPECT_EQ(nav_->alvo.data(), item);
        EXPECT_EQ(ui::aberta(janela_.get()), nullptr);
    };
    // One press of `botao` shows `chave` and runs its entry hook.
    auto passo = [&](int botao, const QString& chave) {
        SCOPED_TRACE(chave.toStdString());
        const int visita = visitas[chave]++;
        const auto antes = testemunha(chave, visita);
        ASSERT_NO_FATAL_FAILURE(tocar(botao));
        EXPECT_EQ(secao(), chave);
        if (antes) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return testemunha(chave, visita) != antes; }, 10000))
                << "the entry hook left no trace: " << *antes;
        }
        conferir(chave);
        marca(chave.toStdString());
    };

    ASSERT_EQ(secao(), QStringLiteral("inicio"));
    EXPECT_EQ(janela_->grupo->checkedButton(), janela_->botoes.at(QStringLiteral("inicio")));
    // Nothing is selected until the first press; a direction press selects the sidebar item.
    EXPECT_EQ(nav_->alvo.data(), nullptr);
    ASSERT_NO_FATAL_FAILURE(tocar(DIREITA));
    EXPECT_EQ(nav_->alvo.data(), janela_->botoes.at(QStringLiteral("inicio")));
    conferir(QStringLiteral("inicio"));

    for (std::size_t i = 1; i < ui::SECOES.size(); ++i) passo(RB, QString::fromLatin1(ui::SECOES[i].chave));
    for (std::size_t i = ui::SECOES.size() - 1; i-- > 0;) passo(LB, QString::fromLatin1(ui::SECOES[i].chave));
    EXPECT_EQ(secao(), QStringLiteral("inicio"));
    EXPECT_EQ(fotografadas.size(), 12u);
    EXPECT_EQ(ui::aberta(janela_.get()), nullptr);

    // The log gained no line that tells of a fault.
    const std::string l = log();
    ASSERT_GE(l.size(), log_antes_.size());
    const QString novas = QString::fromStdString(l.substr(log_antes_.size()));
    for (const QString& linha : novas.split(u'\n', Qt::SkipEmptyParts))
        EXPECT_FALSE(LINHA_DE_ERRO.match(linha).hasMatch()) << linha.toStdString();
    std::cout << "tavix.log desde o início:\n" << novas.toStdString() << std::flush;
}

// ---- Every page at the smallest window, and the keyboard ----

bool e_pintado(const QWidget* w) { return w->metaObject()->indexOfMethod("acionar()") >= 0; }

// What a player can act on: buttons, fields, combo boxes, sliders and painted items that say
// they are navigable, visible and enabled, under `raiz`.
std::vector<QWidget*> acionaveis(QWidget* raiz) {
    std::vector<QWidget*> r;
    for (QWidget* w : raiz->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled()) continue;
        bool sim = false;
        if (e_pintado(w)) {
            sim = true;
            if (w->metaObject()->indexOfMethod("navegavel()") >= 0)
                QMetaObject::invokeMethod(w, "navegavel", Qt::DirectConnection, Q_RETURN_ARG(bool, sim));
        } else if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QSlider*>(w)) {
            sim = true;
        } else if (qobject_cast<QLineEdit*>(w)) {
            sim = !qobject_cast<QComboBox*>(w->parentWidget());
        }
        // A field's own clear button belongs to the field.
        if (qobject_cast<QLineEdit*>(w->parentWidget())) sim = false;
        if (sim) r.push_back(w);
    }
    return r;
}

// Whether the layout, or one nested in it, places `w`.
bool dentro_do_layout(QLayout* l, QWidget* w) {
    for (int i = 0; i < l->count(); ++i) {
        QLayoutItem* item = l->itemAt(i);
        if (item->widget() == w) return true;
        if (item->layout() && dentro_do_layout(item->layout(), w)) return true;
    }
    return false;
}

QString descrever(const QWidget* w) {
    QString t = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) t += u'#' + w->objectName();
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) t += QStringLiteral(" \"") + b->text() + u'"';
    if (const auto* l = qobject_cast<const QLabel*>(w)) t += QStringLiteral(" \"") + l->text().left(40) + u'"';
    if (!w->accessibleName().isEmpty()) t += QStringLiteral(" [") + w->accessibleName().left(40) + u']';
    return t;
}

// Why `w` is not shown whole, or empty: squeezed under its smallest size, or cut by an
// ancestor (inside a scroll area only the width must fit: the area scrolls up and down).
QString cortado(QWidget* w) {
    if (w->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) {
        const int minimo = w->minimumWidth() > 0 ? w->minimumWidth() : w->minimumSizeHint().width();
        if (w->width() + 1 < minimo)
            return QStringLiteral("%1 px wide, needs %2").arg(w->width()).arg(minimo);
    }
    QWidget* filho = w;
    for (QWidget* pai = w->parentWidget(); pai && !filho->isWindow(); filho = pai, pai = pai->parentWidget()) {
        const QRect r(w->mapTo(pai, QPoint(0, 0)), w->size());
        const bool rola = qobject_cast<QAbstractScrollArea*>(pai->parentWidget()) &&
                          static_cast<QAbstractScrollArea*>(pai->parentWidget())->viewport() == pai;
        const QRect area = pai->rect();
        const bool cabe = rola ? r.left() >= area.left() - 1 && r.right() <= area.right() + 1 : area.adjusted(-1, -1, 1, 1).contains(r);
        if (!cabe)
            return QStringLiteral("cut by %1 (%2,%3 %4x%5 in %6x%7)")
                .arg(descrever(pai))
                .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                .arg(area.width()).arg(area.height());
        if (rola) break;
    }
    return {};
}

// Every page at the three window sizes, in the language the launcher started in: what a player
// acts on and the labels that do not wrap are whole, nothing overlaps, every action takes the
// keyboard's focus. The pictures go to "tamanhos/<page>_<language>_<size>.png".
void conferir_tamanhos(LauncherInteiro& t, ui::Janela* janela_, const QString& idioma) {
    const QString pasta = teste::pasta_capturas() + QStringLiteral("/tamanhos");
    QDir().mkpath(pasta);
    for (const QSize tamanho : {QSize(1920, 1080), QSize(1280, 800), QSize(880, 560)}) {
        janela_->showNormal();
        janela_->resize(tamanho);
        ASSERT_TRUE(QTest::qWaitFor([&] { return janela_->size() == tamanho; }, 5000));
        const QString sufixo = QStringLiteral("_%1_%2x%3").arg(idioma).arg(tamanho.width()).arg(tamanho.height());
        SCOPED_TRACE(sufixo.toStdString());
        // The sidebar: every item whole in the list, no scroll bar, nothing under the footer.
        auto* lista = janela_->lateral->findChild<QScrollArea*>();
        ASSERT_TRUE(lista);
        QApplication::processEvents();
        EXPECT_EQ(lista->verticalScrollBar()->maximum(), 0);
        for (auto* b : janela_->grupo->buttons()) {
            const QRect r(b->mapTo(lista->viewport(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(lista->viewport()->rect().contains(r)) << b->text().toStdString();
            EXPECT_GE(b->height(), ui::Janela::ALTURA_ITEM_COMPACTO);
        }
        for (const auto& s : ui::SECOES) {
            const QString chave = QString::fromLatin1(s.chave);
            SCOPED_TRACE(chave.toStdString());
            janela_->mostrar(chave);
            // The online page's rooms come from the service, which this test does not feed.
            if (chave != QStringLiteral("online")) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return t.pronta_(chave); }, 20000)) << "the page never finished loading";
            }
            QTest::qWait(300);
            ui::Pagina* p = janela_->telas.at(chave);
            const QImage img = t.captura_();
            EXPECT_TRUE(img.save(pasta + u'/' + chave + sufixo + QStringLiteral(".png"), "PNG"));
            // Nothing squeezed or cut: what a player acts on and the labels that do not wrap.
            auto a_conferir = [&] {
                std::vector<QWidget*> v = acionaveis(p);
                for (QLabel* l : p->findChildren<QLabel*>())
                    if (l->isVisible() && !l->wordWrap() && !l->text().isEmpty()) v.push_back(l);
                return v;
            };
            // On a loaded machine a page can still be laying out cards it made again (the
            // catalogue's sync lands meanwhile) when it says it is ready: a cut that lasts is
            // a fault, one gone within a few seconds is not. The widgets are looked up again
            // each time, as a reload replaces them.
            (void)QTest::qWaitFor(
                [&] {
                    for (QWidget* w : a_conferir())
                        if (!cortado(w).isEmpty()) return false;
                    return true;
                },
                10000);
            const std::vector<QWidget*> vistos = a_conferir();
            for (QWidget* w : vistos) {
                const QString motivo = cortado(w);
                EXPECT_TRUE(motivo.isEmpty()) << descrever(w).toStdString() << ": " << motivo.toStdString();
            }
            // No two widgets laid out side by side in one container overlap (a squeezed
            // layout piles them up).
            for (QWidget* w : p->findChildren<QWidget*>()) {
                if (!w->isVisible() || !w->layout()) continue;
                std::vector<QWidget*> filhos;
                for (QWidget* f : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                    if (f->isVisible() && !f->isWindow() && dentro_do_layout(w->layout(), f)) filhos.push_back(f);
                for (std::size_t i = 0; i < filhos.size(); ++i)
                    for (std::size_t j = i + 1; j < filhos.size(); ++j) {
                        const QRect a = filhos[i]->geometry().adjusted(1, 1, -1, -1);
                        EXPECT_FALSE(a.intersects(filhos[j]->geometry().adjusted(1, 1, -1, -1)))
                            << descrever(filhos[i]).toStdString() << " over " << descrever(filhos[j]).toStdString();
                    }
            }
            // No two actions on top of each other.
            const auto acoes = acionaveis(p);
            for (std::size_t i = 0; i < acoes.size(); ++i)
                for (std::size_t j = i + 1; j < acoes.size(); ++j) {
                    QWidget *a = acoes[i], *b = acoes[j];
                    if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
                    const QRect ra(a->mapTo(janela_, QPoint(0, 0)), a->size());
                    const QRect rb(b->mapTo(janela_, QPoint(0, 0)), b->size());
                    EXPECT_FALSE(ra.intersects(rb)) << descrever(a).toStdString() << " over " << descrever(b).toStdString();
                }
            // Every action takes the focus from the keyboard, and the focus shows.
            int vistas = 0;
            for (QWidget* w : acoes) {
                // The buttons of an exclusive group (tabs, filter chips) are one Tab stop, the
                // checked one; the arrow keys move along the group, as Qt does it.
                if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->group() && b->group()->exclusive() &&
                                                                !b->isChecked()) {
                    const QAbstractButton* marcado = b->group()->checkedButton();
                    EXPECT_TRUE(marcado && (marcado->focusPolicy() & Qt::TabFocus)) << descrever(w).toStdString();
                    continue;
                }
                EXPECT_TRUE(w->focusPolicy() & Qt::TabFocus)
                    << descrever(w).toStdString() << ": no Tab stop (policy " << int(w->focusPolicy()) << ")";
                if (vistas >= 24 || !(w->focusPolicy() & Qt::TabFocus)) continue;
                ++vistas;
                janela_->setFocus(Qt::OtherFocusReason);
                QApplication::processEvents();
                const QImage sem = w->grab().toImage();
                w->setFocus(Qt::TabFocusReason);
                QApplication::processEvents();
                EXPECT_TRUE(w->hasFocus()) << descrever(w).toStdString();
                EXPECT_NE(w->grab().toImage(), sem) << descrever(w).toStdString() << ": the focus does not show";
            }
            janela_->setFocus(Qt::OtherFocusReason);
        }
    }
}

TEST_F(LauncherInteiro, EveryPageFitsTheSmallestWindowAndTabReachesEveryAction) {
    abrir();
    ASSERT_FALSE(HasFatalFailure());
    conferir_tamanhos(*this, janela_.get(), QStringLiteral("pt"));
    ASSERT_FALSE(HasFatalFailure());

    // Início's Tab cycle, from its sidebar item: every stop is an action, and it reaches the
    // hero and the Downloads rows.
    janela_->resize(1280, 800);
    janela_->mostrar(QStringLiteral("inicio"));
    QApplication::processEvents();
    auto* inicio = pagina<ui::TelaInicio>("inicio");
    ASSERT_TRUE(inicio->hero);
    ASSERT_FALSE(inicio->recentes.empty());
    QWidget* inicio_item = janela_->botoes.at(QStringLiteral("inicio"));
    inicio_item->setFocus(Qt::TabFocusReason);
    const auto acoes = acionaveis(janela_.get());
    std::set<QWidget*> paradas;
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* f = QApplication::focusWidget();
        ASSERT_TRUE(f);
        if (f == inicio_item) break;
        EXPECT_TRUE(std::find(acoes.begin(), acoes.end(), f) != acoes.end())
            << "a Tab stop that is no action: " << descrever(f).toStdString();
        paradas.insert(f);
    }
    EXPECT_TRUE(paradas.count(inicio->hero.data())) << "the hero's Jogar";
    for (QWidget* linha : inicio->recentes) {
        if (linha && linha->isVisible()) {
            EXPECT_TRUE(paradas.count(linha)) << descrever(linha).toStdString();
        }
    }
}

// ---- The launcher in English and in Spanish ----

// The string literals of a C++ source, adjacent ones joined, escapes read (\n, \", \\, \uXXXX).
std::vector<QString> literais(const std::string& src) {
    std::vector<QString> r;
    std::size_t i = 0;
    const std::size_t n = src.size();
    auto ler = [&](std::size_t& j) {  // at the opening quote; leaves j after the closing one
        std::u16string u;
        std::string bytes;
        auto descarregar = [&] {
            const QString q = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
            u += q.toStdU16String();
            bytes.clear();
        };
        for (++j; j < n && src[j] != '"'; ++j) {
            if (src[j] != '\\' || j + 1 >= n) {
                bytes += src[j];
                continue;
            }
            const char e = src[++j];
            if (e == 'n') bytes += '\n';
            else if (e == 't') bytes += '\t';
            else if (e == 'u' && j + 4 < n) {
                descarregar();
                u += static_cast<char16_t>(std::stoi(src.substr(j + 1, 4), nullptr, 16));
                j += 4;
            } else bytes += e;
        }
        descarregar();
        ++j;
        return QString::fromStdU16String(u);
    };
    while (i < n) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i);
            if (i == std::string::npos) break;
            i += 2;
        } else if (src[i] == '\'') {
            for (++i; i < n && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            ++i;
        } else if (src.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])))) {
            const std::size_t abre = src.find('(', i);
            const std::string fecho = ")" + src.substr(i + 2, abre - i - 2) + "\"";
            i = src.find(fecho, abre);
            if (i == std::string::npos) break;
            i += fecho.size();
        } else if (src[i] == '"') {
            QString t = ler(i);
            for (;;) {
                std::size_t k = i;
                while (k < n && std::isspace(static_cast<unsigned char>(src[k]))) ++k;
                if (k < n && src[k] == '"') {
                    i = k;
                    t += ler(i);
                } else {
                    break;
                }
            }
            r.push_back(t);
        } else {
            ++i;
        }
    }
    return r;
}

// A text with placeholders ("{name}", "%1") as a pattern that any value fills.
QRegularExpression padrao(const QString& texto) {
    static const QRegularExpression marca(QStringLiteral("\\{[a-z_]+\\}|%[1-9]"));
    QString p;
    qsizetype de = 0;
    for (auto it = marca.globalMatch(texto); it.hasNext();) {
        const auto m = it.next();
        p += QRegularExpression::escape(texto.mid(de, m.capturedStart() - de)) + QStringLiteral(".*");
        de = m.capturedEnd();
    }
    p += QRegularExpression::escape(texto.mid(de));
    return QRegularExpression(QStringLiteral("\\A") + p + QStringLiteral("\\z"),
                              QRegularExpression::DotMatchesEverythingOption);
}

// The launcher's own Portuguese, as the sources and the text table hold it: a text shown in
// `lingua` that is one of these (or holds a long one) is a text without its translation.
struct Portugues {
    std::vector<std::pair<QRegularExpression, QString>> padroes;  // whole texts
    std::vector<QString> trechos;                                 // long sentences inside a text

    explicit Portugues(const std::string& lingua) {
        const auto na_lingua = [&](const i18n::detail::Linha& l) { return lingua == "en" ? l.en : l.es; };
        // What reads the same in Portuguese and in `lingua` (names, "OK", "BIOS") is no fault.
        std::set<QString> iguais;
        std::set<QString> traduzidos;
        for (const auto* tabela : {&i18n::detail::tabela(), &i18n::detail::tabela_launcher()}) {
            for (const auto& [k, l] : *tabela) {
                const QString pt = QString::fromUtf8(l.pt), outro = QString::fromUtf8(na_lingua(l));
                traduzidos.insert(outro);
                if (pt == outro) {
                    iguais.insert(pt);
                    continue;
                }
                incluir(pt);
            }
        }
        // Every literal of the launcher's sources that reads as words: a text a page shows
        // without going through the table is one of these.
        static const QRegularExpression palavra(QStringLiteral("[a-zà-öø-ÿ]{3,}"));
        static const QRegularExpression chave(QStringLiteral("\\A[a-z0-9_]+(\\.[a-z0-9_]+)+\\z"));
        const fs::path raiz = fs::path(TAVIX_TESTS_DIR).parent_path();
        for (const char* pasta : {"ui_qt", "launcher_qt"}) {
            for (const auto& e : fs::directory_iterator(raiz / pasta)) {
                const std::string nome = e.path().filename().string();
                const std::string ext = e.path().extension().string();
                // Console names are names.
                if ((ext != ".cpp" && ext != ".hpp") || nome == "nomes.cpp") continue;
                for (const QString& l : literais(teste::ler_arquivo(e.path()))) {
                    const QString t = l.trimmed();
                    if (!palavra.match(t).hasMatch() || chave.match(t).hasMatch()) continue;
                    if (iguais.count(t) || traduzidos.count(t)) continue;
                    incluir(t);
                }
            }
        }
    }

    void incluir(const QString& pt) {
        const QString t = pt.trimmed();
        if (t.isEmpty()) return;
        padroes.emplace_back(padrao(t), t);
        static const QRegularExpression marca(QStringLiteral("\\{[a-z_]+\\}|%[1-9]"));
        if (t.size() >= 16 && t.contains(u' ') && !marca.match(t).hasMatch()) trechos.push_back(t);
    }

    // The Portuguese source `texto` is, or holds; empty when none.
    QString em(const QString& texto) const {
        const QString t = texto.trimmed();
        for (const auto& [re, pt] : padroes)
            if (re.match(t).hasMatch()) return pt;
        for (const QString& pt : trechos)
            if (t.contains(pt)) return pt;
        return {};
    }
};

// Every text the window shows now, with where it is: labels, buttons, field hints, the choices
// of combo boxes, accessible names, descriptions and tooltips of what is visible.
std::vector<std::pair<QString, QString>> textos_visiveis(QWidget* raiz) {
    std::vector<std::pair<QString, QString>> r;
    auto simples = [](const QString& t) { return Qt::mightBeRichText(t) ? QTextDocumentFragment::fromHtml(t).toPlainText() : t; };
    auto juntar = [&](const QString& t, const QWidget* w) {
        if (!t.trimmed().isEmpty()) r.emplace_back(simples(t), descrever(w));
    };
    QList<QWidget*> todos = raiz->findChildren<QWidget*>();
    todos.prepend(raiz);
    for (QWidget* w : todos) {
        if (!w->isVisible()) continue;
        if (auto* l = qobject_cast<QLabel*>(w)) juntar(l->text(), w);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) juntar(b->text(), w);
        if (auto* e = qobject_cast<QLineEdit*>(w)) juntar(e->placeholderText(), w);
        if (auto* c = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i) {
                juntar(c->itemText(i), w);
                juntar(c->itemData(i, Qt::ToolTipRole).toString(), w);
            }
        juntar(w->accessibleName(), w);
        juntar(w->accessibleDescription(), w);
        juntar(w->toolTip(), w);
        if (w->isWindow()) juntar(w->windowTitle(), w);
    }
    return r;
}

class LauncherNaLingua : public LauncherInteiro, public ::testing::WithParamInterface<const char*> {
protected:
    // The language stored as the settings page stores it, read by the start-up as it runs.
    void SetUp() override {
        LauncherInteiro::SetUp();
        i18n::persist_language(GetParam());
        i18n::set_language("pt");
    }

    // The online page in each state that shows words, the room service saying what a player
    // sees: connecting, the first access, the room list and its two dialogs, a room as its
    // owner (with a member's menu and the report) and as a guest (with the invite menu), the
    // notice of being removed, the friends, the ranking with the history, the profile and
    // settings tabs, the notices, the result vote, and the suspended account. `conferir`
    // checks each state, with the texts of an open menu or of the room's chat; at 880×560
    // every button of the page and of an open dialog shows its whole words.
    void percorrer_online(const std::function<void(const QString&, const QStringList&)>& conferir) {
        auto* tela = pagina<ui::TelaOnline>("online");
        auto* ctl = qobject_cast<ui::ControleOnline*>(janela_->online.data());
        ASSERT_NE(ctl, nullptr);
        auto dizer = [&](const Json& m) { EXPECT_TRUE(salas_->comando({{"cmd", "enviar_json"}, {"json", m}})); };
        auto esperar = [&](const std::function<bool()>& f, const char* o_que) {
            EXPECT_TRUE(QTest::qWaitFor(f, 15000)) << o_que;
            QTest::qWait(150);
        };
        auto atual = [&] { return tela->pilha->currentWidget(); };
        auto inteiros = [&](const QString& onde) {
            janela_->resize(880, 560);
            EXPECT_TRUE(QTest::qWaitFor([&] { return janela_->size() == QSize(880, 560); }, 5000));
            QTest::qWait(300);
            std::vector<QWidget*> raizes{tela};
            if (QWidget* d = ui::aberta(janela_.get())) raizes.push_back(d);
            for (QWidget* r : raizes)
                for (QPushButton* b : r->findChildren<QPushButton*>()) {
                    if (!b->isVisible() || b->text().trimmed().isEmpty()) continue;
                    EXPECT_GE(b->width() + 1, b->sizeHint().width())
                        << onde.toStdString() << " at 880x560: " << descrever(b).toStdString() << " loses words";
                }
            janela_->resize(1280, 800);
            EXPECT_TRUE(QTest::qWaitFor([&] { return janela_->size() == QSize(1280, 800); }, 5000));
            QTest::qWait(150);
        };
        auto estado = [&](const char* nome, const QStringList& extras = {}) {
            const QString onde = QStringLiteral("online/") + QLatin1String(nome);
            conferir(onde, extras);
            inteiros(onde);
        };
        auto fechar_dialogo = [&] {
            if (auto* d = ui::aberta(janela_.get())) d->fechar();
            esperar([&] { return ui::aberta(janela_.get()) == nullptr; }, "the dialog closes");
        };
        auto itens = [](QMenu* m) {
            QStringList r;
            if (m)
                for (QAction* a : m->actions())
                    if (!a->isSeparator()) r << a->text();
            return r;
        };

        // Connecting: the greeting heard, no answer yet.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recebidas("ola") >= 1; }, 15000)) << "no connection to the room service";
        esperar([&] { return atual() == tela->painel_bloqueio; }, "the lock panel");
        estado("conectando");

        // The first access, then the player's profile and the open rooms.
        dizer({{"t", "bem_vindo"}, {"eu", {{"lic", 10}, {"apelido", ""}, {"avatar", "controle"}}}, {"precisa_apelido", true}});
        esperar([&] { return ctl->conectado() && atual() == tela->painel_primeiro_acesso; }, "the first access");
        estado("primeiro_acesso");
        const Json ana = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};
        const Json bia = {{"lic", 7}, {"apelido", "Bia"}, {"avatar", "robo"}, {"uf", "RJ"}};
        const Json caio = {{"lic", 8}, {"apelido", "Caio"}, {"avatar", "fogo"}};
        Json eu = ana;
        eu["adm"] = true;
        eu["estatisticas"] = {{"pontos", 1500}, {"jogos", 12}, {"vitorias", 7}};
        dizer({{"t", "perfil"}, {"eu", eu}});
        const Json lista = tres_salas(2, 3);
        dizer({{"t", "salas"}, {"lista", lista}});
        esperar([&] { return pronta("online"); }, "the room list");
        estado("salas");
        tela->painel_salas->botao_criar->click();
        esperar([&] { return ui::aberta(janela_.get()) != nullptr; }, "the new room dialog");
        estado("criar_sala");
        fechar_dialogo();
        tela->botao_codigo->click();
        esperar([&] { return ui::aberta(janela_.get()) != nullptr; }, "the join by code dialog");
        estado("codigo");
        fechar_dialogo();

        // A room of the player's: a member's menu, and the report it opens.
        auto sala = [&](const Json& dono, const Json& jogadores, const Json& jogo) {
            return Json{{"id", 7},
                        {"codigo", "ABC123"},
                        {"jogo", jogo},
                        {"core", "snes9x"},
                        {"publica", true},
                        {"aceita_espectadores", true},
                        {"vagas", 4},
                        {"estado", "aguardando"},
                        {"dono", dono},
                        {"lista_jogadores", jogadores},
                        {"lista_espectadores", Json::array({caio})},
                        {"chat", Json::array({{{"sala", 7}, {"id", 1}, {"de", 7}, {"apelido", "Bia"}, {"sis", "entrou"}, {"ts", 1}},
                                              {{"sala", 7}, {"id", 2}, {"de", 7}, {"apelido", "Bia"}, {"sis", "pronto"}, {"ts", 2}},
                                              {{"sala", 7}, {"id", 3}, {"de", 8}, {"apelido", "Caio"}, {"sis", "entrou"}, {"espectador", true}, {"ts", 3}},
                                              {{"sala", 7}, {"id", 4}, {"de", 7}, {"apelido", "Bia"}, {"texto", "oi!"}, {"ts", 4}}})}};
        };
        auto membro = [](Json m, const Json& extras) {
            for (auto& [k, v] : extras.items()) m[k] = v;
            return m;
        };
        const Json jogo = {{"sistema", "snes"}, {"arquivo", "Super Aventura 1 (Brasil).zip"}, {"nome", "Super Aventura 1 (Brasil)"}};
        dizer({{"t", "sala"},
               {"sala", sala(ana,
                             Json::array({membro(ana, {{"pronto", false}, {"afk", false}, {"ping", 30}}),
                                          membro(bia, {{"pronto", false}, {"adm", true}, {"ping", 45}}),
                                          membro(caio, {{"estado", "afk"}, {"ping", 80}})}),
                             jogo)}});
        auto* p = static_cast<ui::PainelSala*>(tela->painel_sala);
        esperar([&] { return atual() == p && !p->montando(); }, "the room");
        auto chat = [&] {
            QStringList r;
            for (const QString& l : p->chat->toPlainText().split(u'\n')) {
                const qsizetype ponto = l.indexOf(QStringLiteral(" · "));
                r << (ponto >= 0 ? l.mid(ponto + 3) : l);
            }
            return r;
        };
        estado("sala_dono", chat());
        QPushButton* mais = nullptr;
        for (auto* b : p->findChildren<ui::BotaoMais*>())
            if (b->isVisible()) mais = b;
        ASSERT_NE(mais, nullptr);
        mais->click();
        esperar([&] { return p->menu_aberto() && p->menu_aberto()->isVisible(); }, "the member's menu");
        QMenu* menu = p->menu_aberto();
        conferir(QStringLiteral("online/menu_membro"), itens(menu) << menu->accessibleName());
        menu->actions().back()->trigger();
        menu->close();
        esperar([&] { return ui::aberta(janela_.get()) != nullptr; }, "the report dialog");
        estado("denuncia");
        fechar_dialogo();

        // A guest in someone else's room, of a game this install does not know.
        dizer({{"t", "sala"},
               {"sala", sala(bia,
                             Json::array({membro(bia, {{"pronto", false}, {"ping", 45}}),
                                          membro(ana, {{"pronto", false}, {"afk", false}, {"ping", 30}})}),
                             Json{{"sistema", "nes"}, {"arquivo", "Desconhecido.nes"}, {"nome", "Desconhecido"}})}});
        esperar([&] { return atual() == p && !p->montando() && p->botao_pronto->isVisible(); }, "the guest's room");
        estado("sala_convidado", chat());
        p->botao_convidar->click();
        esperar([&] { return p->menu_aberto() && p->menu_aberto()->isVisible(); }, "the invite menu");
        conferir(QStringLiteral("online/menu_convite"), itens(p->menu_aberto()));
        p->menu_aberto()->close();

        // Removed from the room; the friends.
        dizer({{"t", "sala"}, {"sala", nullptr}, {"motivo", "expulso"}});
        esperar([&] { return atual() == tela->painel_salas; }, "back to the list");
        tela->mostrar_aba(QStringLiteral("amigos"));
        dizer({{"t", "amigos"},
               {"lista", Json::array({{{"lic", 20}, {"apelido", "Edu"}, {"avatar", "ninja"}, {"pendente", "recebido"}},
                                      {{"lic", 7}, {"apelido", "Bia"}, {"avatar", "robo"}, {"uf", "RJ"}, {"status", "jogando"}, {"jogo", "Contra"}},
                                      {{"lic", 9}, {"apelido", "Duda"}, {"status", "em_sala"}},
                                      {{"lic", 8}, {"apelido", "Caio"}, {"status", "offline"}},
                                      {{"lic", 21}, {"apelido", "Fabi"}, {"pendente", "enviado"}}})}});
        dizer({{"t", "pedido_amizade"}, {"de", {{"apelido", "Gil"}}}});
        auto* amigos = static_cast<ui::PainelAmigos*>(tela->painel_amigos);
        esperar([&] { return atual() == amigos && !amigos->montando() && amigos->findChildren<ui::Cartao*>().size() >= 5; },
                "the friends");
        estado("amigos");

        // The ranking and the history.
        tela->mostrar_aba(QStringLiteral("ranking"));
        dizer({{"t", "ranking"},
               {"jogos", Json::array({{{"sistema", "snes"}, {"arquivo", "bomber.sfc"}, {"nome", "Bomber"}}})},
               {"lista", Json::array({{{"lic", 7}, {"apelido", "Bia"}, {"avatar", "robo"}, {"vitorias", 1}, {"jogos", 8}, {"pontos", 1234}},
                                      {{"lic", 10}, {"apelido", "Ana"}, {"vitorias", 3}, {"jogos", 8}, {"pontos", 1100}},
                                      {{"lic", 8}, {"apelido", "Caio"}, {"vitorias", 0}, {"jogos", 2}, {"pontos", 990}},
                                      {{"lic", 9}, {"apelido", "Duda"}, {"vitorias", 5}, {"jogos", 9}, {"pontos", 980}}})}});
        Json historico = Json::array();
        for (const char* status : {"confirmada", "contestada", "sem_confirmacao", "jogando", "aguardando"})
            historico.push_back({{"nome", "Bomber"}, {"inicio", 1'700'000'000.0}, {"status", status}, {"vencedor", 10},
                                 {"apelidos", {{"10", "Ana"}, {"7", "Bia"}}}});
        historico.push_back({{"nome", "Bomber"}, {"inicio", 1'700'000'000.0}, {"status", "confirmada"}, {"vencedor", 7},
                             {"apelidos", {{"10", "Ana"}, {"7", "Bia"}}}});
        historico.push_back({{"nome", "Bomber"}, {"inicio", 1'700'000'000.0}, {"status", "confirmada"}, {"vencedor", 0},
                             {"apelidos", {{"10", "Ana"}, {"7", "Bia"}}}});
        dizer({{"t", "historico"}, {"lista", historico}});
        auto* ranking = static_cast<ui::PainelRanking*>(tela->painel_ranking);
        esperar([&] { return atual() == ranking && !ranking->montando() && ranking->findChildren<QLabel*>(QStringLiteral("historicoResultado")).size() == 7; },
                "the ranking");
        estado("ranking");
        tela->mostrar_aba(QStringLiteral("perfil"));
        esperar([&] { return atual() == tela->painel_perfil; }, "the profile");
        estado("perfil");
        tela->mostrar_aba(QStringLiteral("ajustes"));
        esperar([&] { return atual() == tela->painel_ajustes; }, "the settings");
        estado("ajustes");

        // The notices: an invitation, a known error, a result, a sent invitation.
        dizer({{"t", "convite"},
               {"de", {{"apelido", "Bia"}}},
               {"sala", {{"jogo", {{"sistema", "nes"}, {"arquivo", "c.nes"}, {"nome", "Contra"}}}, {"core", "fceumm"}}},
               {"codigo", "ABC123"}});
        dizer({{"t", "erro"}, {"codigo", "sala_cheia"}});
        dizer({{"t", "partida_decidida"}, {"status", "contestada"}});
        dizer({{"t", "convite_enviado"}});
        esperar([&] {
            int n = 0;
            for (auto* a : janela_->findChildren<ui::Aviso*>()) n += a->isVisible();
            return n >= 4;
        }, "the notices");
        conferir(QStringLiteral("online/avisos"), {});

        // The vote after a match.
        emit ctl->resultado(Json{{"id", 1}, {"jogo", "Contra"}, {"jogadores", Json::array({ana, bia})}});
        esperar([&] { return ui::aberta(janela_.get()) != nullptr; }, "the result vote");
        estado("resultado");
        fechar_dialogo();

        // The account suspended.
        dizer({{"t", "erro"}, {"codigo", "banido"}, {"motivo", "x"}});
        esperar([&] { return atual() == tela->painel_bloqueio; }, "the suspended account");
        estado("suspenso");
    }
};

// Every page built in English and in Spanish shows none of the launcher's own Portuguese: the
// sidebar, the footer, each page (each tab of the settings), their buttons, fields, choices,
// accessible names and tooltips. A text added to a page without its translations fails here.
TEST_P(LauncherNaLingua, NoPageShowsTheLaunchersPortuguese) {
    const std::string lingua = GetParam();
    abrir();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(i18n::get_language(), lingua);
    const Portugues portugues(lingua);
    ASSERT_GT(portugues.padroes.size(), 500u);
    // What the install itself names (EmulationStation's emulators and cores) is the player's.
    std::set<QString> do_jogador;
    static const QRegularExpression nome_no_es(QStringLiteral("name=\"([^\"]+)\"|<core>([^<]+)</core>"));
    const QString es = QString::fromStdString(
        teste::ler_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg"));
    for (auto it = nome_no_es.globalMatch(es); it.hasNext();) {
        const auto m = it.next();
        do_jogador.insert(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
    }
    std::size_t vistos = 0;
    auto conferir = [&](const QString& onde, const QStringList& extras = {}) {
        auto textos = textos_visiveis(janela_.get());
        for (const QString& t : extras)
            if (!t.trimmed().isEmpty()) textos.emplace_back(t, QStringLiteral("(menu or chat)"));
        for (const auto& [texto, widget] : textos) {
            ++vistos;
            if (do_jogador.count(texto.trimmed())) continue;
            const QString pt = portugues.em(texto);
            EXPECT_TRUE(pt.isEmpty()) << onde.toStdString() << ": " << widget.toStdString() << " shows \""
                                      << texto.toStdString() << "\" (\"" << pt.toStdString() << "\")";
        }
    };
    const QString pasta = teste::pasta_capturas() + QStringLiteral("/idiomas");
    QDir().mkpath(pasta);
    janela_->resize(1280, 800);
    for (const auto& s : ui::SECOES) {
        const QString chave = QString::fromLatin1(s.chave);
        SCOPED_TRACE(chave.toStdString());
        janela_->mostrar(chave);
        if (chave == QStringLiteral("online")) {
            percorrer_online([&](const QString& onde, const QStringList& extras) {
                conferir(onde, extras);
                // A dialog dims the sidebar the window's picture waits for: the widgets' own picture.
                EXPECT_TRUE(janela_->grab().save(pasta + u'/' + QString(onde).replace(u'/', u'_') + u'_' +
                                                 QString::fromStdString(lingua) + QStringLiteral(".png")));
            });
            continue;
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return pronta(chave); }, 20000)) << "the page never finished loading";
        QTest::qWait(200);
        if (auto* c = pagina<ui::TelaConfig>("config"); chave == QStringLiteral("config")) {
            for (const auto& [aba, rotulo] : ui::TelaConfig::ABAS) {
                (void)rotulo;
                c->abas[aba]->click();
                if (aba == u"desempenho") {
                    EXPECT_TRUE(QTest::qWaitFor([&] { return !c->lendo_maquina(); }, 20000));
                }
                QApplication::processEvents();
                conferir(chave + u'/' + aba);
                EXPECT_TRUE(captura().save(pasta + u'/' + chave + u'_' + aba + u'_' + QString::fromStdString(lingua) +
                                           QStringLiteral(".png")));
            }
            continue;
        }
        conferir(chave);
        EXPECT_TRUE(captura().save(pasta + u'/' + chave + u'_' + QString::fromStdString(lingua) + QStringLiteral(".png")));
    }
    EXPECT_GT(vistos, 300u);
    // What the player owns stays as it is: a game's name on its card.
    const auto cartoes = pagina<ui::TelaJogos>("jogos")->cartoes();
    ASSERT_FALSE(cartoes.isEmpty());
}

// The dialogs the pages open, and the install wizard the first start shows, in English and in
// Spanish: built the way their pages build them, each read as it shows, then closed without an
// answer. None shows the launcher's own Portuguese.
TEST_P(LauncherNaLingua, NoDialogShowsTheLaunchersPortuguese) {
    const std::string lingua = GetParam();
    abrir();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(i18n::get_language(), lingua);
    const Portugues portugues(lingua);
    janela_->resize(1280, 800);
    std::size_t vistos = 0;
    auto conferir = [&](QWidget* raiz, const QString& onde) {
        QApplication::processEvents();
        const auto textos = textos_visiveis(raiz);
        EXPECT_FALSE(textos.empty()) << onde.toStdString() << " shows nothing";
        for (const auto& [texto, widget] : textos) {
            ++vistos;
            const QString pt = portugues.em(texto);
            EXPECT_TRUE(pt.isEmpty()) << onde.toStdString() << ": " << widget.toStdString() << " shows \""
                                      << texto.toStdString() << "\" (\"" << pt.toStdString() << "\")";
        }
    };
    // An overlay is read over the window, then closed.
    auto sobreposicao = [&](ui::Sobreposicao* s, const QString& onde) {
        s->abrir();
        EXPECT_TRUE(QTest::qWaitFor([&] { return s->isVisible(); }, 5000)) << onde.toStdString();
        conferir(s, onde);
        s->fechar();
    };

    // What the start tells about a games-folder move it finished.
    detail::relato_da_mudanca() = i18n::t("mudanca.concluida", {{"pasta", "/jogos"}}) + "\n" +
                                  i18n::t("mudanca.sobra") + "\n/jogos.tavix-apagando";
    detail::mostrar_relato_da_mudanca(janela_.get());
    auto* relato = janela_->findChild<QMessageBox*>();
    ASSERT_TRUE(relato);
    conferir(relato, QStringLiteral("relato da mudança"));
    relato->close();

    // Keep or discard after a members' game.
    instalar_membros::Registro info = {{"name", "Jogo do Jogador"}, {"system", "snes"}, {"path", (raiz() / "nada").string()}};
    sobreposicao(new ui::DialogoManterDescartar(janela_.get(), "jogo-1", info), QStringLiteral("manter ou descartar"));

    // Mapping a controller, and the ask for a controller before a game.
    controles::Controle controle;
    controle.guid = "03000000000000000000000000000000";
    controle.nome = "Controle do Jogador";
    controle.botoes = 12;
    controle.familia = "generico";
    auto* mapear = new ui::DialogoMapear(janela_.get(), controle, [] {});
    mapear->leitura = [](const std::string&) -> std::optional<mapeamento::Entrada> { return std::nullopt; };
    sobreposicao(mapear, QStringLiteral("mapear controle"));
    sobreposicao(new ui::DialogoConectarControle(janela_.get(), QStringLiteral("Jogo do Jogador"), QStringLiteral("snes"),
                                                 [] {}),
                 QStringLiteral("conectar controle"));

    // A members' game: one to install (its size asked of the members' service), one coming
    // soon, and one of a console this install does not have.
    catalogo_membros::JogoMembro membro;
    membro.id = "m-dialogo";
    membro.nome = "Jogo do Membro";
    membro.categoria = "PlayStation 1";
    membro.tamanho = "3,5 MB";
    for (const char* caminho : {"/jogo/dialogo.iso", "/jogo/outro.7z"}) {
        catalogo_membros::Link link;
        link.url = membros_->servidor().url(caminho);
        membro.links.push_back(link);
    }
    auto* instalar = new ui::DialogoJogoMembro(janela_.get(), membro);
    instalar->abrir();
    EXPECT_TRUE(QTest::qWaitFor([&] { return instalar->isVisible() && instalar->tamanho_perguntado(); }, 5000));
    QTest::qWait(300);
    conferir(instalar, QStringLiteral("instalar jogo de membro"));
    instalar->fechar();
    membro.id = "m-breve";
    membro.motivo = "soon";
    sobreposicao(new ui::DialogoJogoMembro(janela_.get(), membro), QStringLiteral("jogo de membro em breve"));
    membro.id = "m-sem-console";
    membro.motivo.reset();
    membro.categoria = "Console Desconhecido";
    sobreposicao(new ui::DialogoJogoMembro(janela_.get(), membro), QStringLiteral("jogo de membro sem console"));

    // Adding a game already downloaded; restoring saves.
    sobreposicao(new ui::DialogoImportar(janela_.get()), QStringLiteral("importar"));
    saves::Unidade unidade;
    unidade.id = "retroarch";
    unidade.rotulo = "RetroArch";
    unidade.pasta = raiz() / "saves";
    sobreposicao(new ui::DialogoRestaurar(janela_.get(), unidade), QStringLiteral("restaurar saves"));

    // The games page's question before deleting a game, answered "Cancel".
    auto* jogos = pagina<ui::TelaJogos>("jogos");
    janela_->mostrar(QStringLiteral("jogos"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !jogos->linhas.empty(); }, 20000));
    bool perguntou = false;
    QTimer::singleShot(0, janela_.get(), [&] {
        auto* pergunta = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!pergunta) return;
        perguntou = true;
        conferir(pergunta, QStringLiteral("excluir jogo"));
        pergunta->reject();
    });
    jogos->excluir(jogos->linhas.front());
    EXPECT_TRUE(perguntou) << "the delete question never showed";

    // The install wizard, every page of it.
    ui::instalador_linux::Fontes fontes;
    fontes.home = raiz() / "casa";
    fontes.usuario = QStringLiteral("jogador");
    fontes.media = raiz() / "media";
    fontes.mounts = QStringLiteral("/dev/sda1 / ext4 rw 0 0\n");
    fontes.os_release = raiz() / "os-release";
    fs::create_directories(*fontes.home);
    teste::escrever_arquivo(raiz() / "instalar.sh", "exit 0\n");
    ui::instalador_linux::AssistenteInstalacao assistente(QString(), raiz() / "instalar.sh", paths::ASSETS_DIR,
                                                           fontes);
    assistente.resize(1280, 800);
    assistente.show();
    for (int i = ui::instalador_linux::AssistenteInstalacao::BOAS_VINDAS;
         i <= ui::instalador_linux::AssistenteInstalacao::PRONTO; ++i) {
        assistente.ir_para(i);
        conferir(&assistente, QStringLiteral("instalador/") + QString::number(i));
    }
    assistente.close();
    EXPECT_GT(vistos, 40u);
}

// The layout holds in the language: the longest of the three texts fits at every size.
TEST_P(LauncherNaLingua, EveryPageFitsEveryWindowSize) {
    abrir();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(i18n::get_language(), GetParam());
    conferir_tamanhos(*this, janela_.get(), QString::fromLatin1(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Linguas, LauncherNaLingua, ::testing::Values("en", "es"),
                         [](const auto& info) { return std::string(info.param); });

// A language chosen on the settings page while the launcher runs: until it is reopened, every
// page visited after the choice speaks the language the launcher started with, whole. None
// shows a text of the table in the language chosen (the notice that asks for the restart is
// said in it, and goes).
TEST_F(LauncherInteiro, ALanguageChosenWhileRunningLeavesEveryPageWhole) {
    abrir();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(i18n::get_language(), "pt");
    std::set<QString> portugues;
    for (const auto* tabela : {&i18n::detail::tabela(), &i18n::detail::tabela_launcher()})
        for (const auto& [k, l] : *tabela) portugues.insert(QString::fromUtf8(l.pt));
    // English texts no Portuguese row reads the same, with a word of their own beside the values.
    static const QRegularExpression palavra(QStringLiteral("[A-Za-z]{3,}"));
    static const QRegularExpression valor(QStringLiteral("\\{[a-z_]+\\}"));
    std::vector<std::pair<QRegularExpression, QString>> ingles;
    for (const auto* tabela : {&i18n::detail::tabela(), &i18n::detail::tabela_launcher()})
        for (const auto& [k, l] : *tabela) {
            const QString en = QString::fromUtf8(l.en).trimmed();
            if (k == "config.idioma_ao_reabrir" || portugues.count(en) ||
                !palavra.match(QString(en).remove(valor)).hasMatch())
                continue;
            ingles.emplace_back(padrao(en), en);
        }
    ASSERT_GT(ingles.size(), 500u);

    janela_->mostrar(QStringLiteral("config"));
    auto* config = pagina<ui::TelaConfig>("config");
    ASSERT_TRUE(QTest::qWaitFor([&] { return config->idioma != nullptr; }, 20000));
    config->idioma->setCurrentIndex(config->idioma->findData(QStringLiteral("en")));
    EXPECT_EQ(db::get_setting("language"), "en");

    std::size_t vistos = 0;
    janela_->resize(1280, 800);
    for (const auto& s : ui::SECOES) {
        const QString chave = QString::fromLatin1(s.chave);
        SCOPED_TRACE(chave.toStdString());
        janela_->mostrar(chave);
        // The online page as it shows before its service answers: its words are what count.
        if (chave != QStringLiteral("online")) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return pronta(chave); }, 20000)) << "the page never finished loading";
        }
        QTest::qWait(200);
        for (const auto& [texto, widget] : textos_visiveis(janela_.get())) {
            ++vistos;
            for (const auto& [re, en] : ingles)
                EXPECT_FALSE(re.match(texto.trimmed()).hasMatch())
                    << widget.toStdString() << " shows \"" << texto.toStdString() << "\" (\"" << en.toStdString() << "\")";
        }
    }
    EXPECT_GT(vistos, 300u);
    EXPECT_EQ(i18n::get_language(), "pt");
}

}  // namespace
}  // namespace tavix::launcher
