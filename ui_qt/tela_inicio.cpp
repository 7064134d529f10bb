/*
 * Builds the home page (greeting, main card, system shortcuts, downloads) from the installed games
 * in the database and the jobs of the install manager. Each entry runs `montar`, which empties the
 * column, reads the games once into `instalados` and creates the blocks that draw on it. Between
 * rebuilds, the manager's `mudou` signal makes `atualizar_ativos` update job rows in place, while
 * `terminou` rebuilds the page if it is visible. Cover art comes from folder listings cached for
 * the whole process and matched by name prefix. Navigation clicks go through `ir_para`; games
 * start through `jogar_diretamente`.
 */
#include "ui_qt/tela_inicio.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "tavix_core/adocao.hpp"
#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace fs = std::filesystem;

constexpr char TAG[] = "INICIO";
// Upper limit on the length of a search prefix: a picture whose name differs from the game's only
// beyond it still matches.
constexpr std::size_t ALVO_ARTE = 24;
constexpr int MAX_SISTEMAS = 10;
constexpr int RECENTES = 4;

QString q(const std::string& s) { return QString::fromStdString(s); }

// ---- art folders ----

// One art folder as listed: the pictures' lower-cased stems, sorted, each with its place in
// the listing, so the first match in listing order is found without a scan of the folder.
struct Listagem {
    fs::file_time_type quando{};
    std::uintmax_t inode = 0;
    std::vector<std::tuple<std::string, std::size_t, fs::path>> fotos;  // (stem, order, path)
};

// The mutex guards `pastas` alone; the counter is atomic and read without it. Listings are shared
// and const, so a caller can go on using one after the lock is released, even if another thread
// replaces the entry.
struct CacheArte {
    std::mutex trava;
    std::unordered_map<std::string, std::shared_ptr<const Listagem>> pastas;
    std::atomic<int> listagens{0};
};

CacheArte& cache_arte() {
    static CacheArte c;
    return c;
}

bool e_foto(const std::string& nome) {
    const std::string ext = texto::minusculas_ascii(paths::sufixo(nome));
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// Zero when the folder cannot be queried. The inode catches a folder swapped for another one that
// carries the same modification time.
std::uintmax_t inode_de(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.st_ino);
}

// The folder's listing, kept until the folder's modification time or identity changes; none
// for a folder that does not exist or cannot be read.
std::shared_ptr<const Listagem> listagem(const fs::path& pasta) {
    std::error_code ec;
    if (!fs::is_directory(pasta, ec)) return nullptr;
    // Taken before the folder is read: a change made during the scan leaves a newer time on disk,
    // so the next call lists it again.
    const auto quando = fs::last_write_time(pasta, ec);
    if (ec) return nullptr;
    const std::uintmax_t inode = inode_de(pasta);
    auto& c = cache_arte();
    {
        // The lock covers only the lookup here and the store at the end. Reading the folder
        // happens outside it, so a slow disk does not hold up other threads; two of them may list
        // the same folder, and the later store wins.
        std::lock_guard lock(c.trava);
        const auto it = c.pastas.find(pasta.string());
        if (it != c.pastas.end() && it->second->quando == quando && it->second->inode == inode) return it->second;
    }
    auto nova = std::make_shared<Listagem>();
    nova->quando = quando;
    nova->inode = inode;
    std::size_t ordem = 0;
    fs::directory_iterator it(pasta, ec);
    if (ec) return nullptr;
    for (fs::directory_iterator fim; it != fim; it.increment(ec)) {
        if (ec) break;
        const std::string nome = it->path().filename().string();
        if (e_foto(nome)) nova->fotos.emplace_back(texto::minusculas(paths::radical(nome)), ordem, it->path());
        // Counts files that are not pictures too; only the relative order matters.
        ++ordem;
    }
    // A failure partway still yields the pictures gathered so far; with none gathered, the folder
    // counts as unreadable.
    if (ec && nova->fotos.empty()) return nullptr;
    // `primeira_com_prefixo` searches by bisection and depends on this order by stem.
    std::sort(nova->fotos.begin(), nova->fotos.end(),
              [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) <
                                                        std::tie(std::get<0>(b), std::get<1>(b)); });
    ++c.listagens;
    std::lock_guard lock(c.trava);
    c.pastas[pasta.string()] = nova;
    return nova;
}

// The first picture of the listing, in listing order, whose stem starts with `alvo`.
std::optional<fs::path> primeira_com_prefixo(const Listagem& l, const std::string& alvo) {
    // Stems sharing a prefix sit together in the sorted list, and this finds the first of them.
    // With "mario", "mario kart" and "zelda", the target "mario" visits the first two, stops at
    // "zelda" and returns whichever of the two was listed earlier.
    auto it = std::lower_bound(l.fotos.begin(), l.fotos.end(), alvo,
                               [](const auto& foto, const std::string& a) { return std::get<0>(foto) < a; });
    const std::tuple<std::string, std::size_t, fs::path>* melhor = nullptr;
    for (; it != l.fotos.end() && std::get<0>(*it).starts_with(alvo); ++it) {
        if (!melhor || std::get<1>(*it) < std::get<1>(*melhor)) melhor = &*it;
    }
    if (!melhor) return std::nullopt;
    return std::get<2>(*melhor);
}

// Returned by reference so that `definir_relogio_inicio` can assign through it. While it is empty,
// the greeting uses the system clock.
std::function<QTime()>& relogio_inicio() {
    static std::function<QTime()> r;
    return r;
}

Janela* janela_de(QWidget* w) { return w ? qobject_cast<Janela*>(w->window()) : nullptr; }

// The account e-mail setting, or none.
std::optional<std::string> email_da_conta() {
    try {
        // A setting that is not a string gives none, as an unreadable one does, and the greeting
        // then uses its generic name.
        const auto j = db::get_setting(catalogo_membros::CHAVE_EMAIL);
        if (j.is_string()) return j.get<std::string>();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("e-mail da conta ilegível: ") + e.what());
    }
    return std::nullopt;
}

}  // namespace

// ---- shared helpers ----

std::vector<std::string> detail::alvos_de_arte(const std::string& system, const std::string& arquivo) {
    // Candidates go from the fullest name to the shortest. If .zip is an archive and .md an
    // extension the system accepts, "Sonic.md.zip" gives "sonic.md" and then "sonic"; stripping
    // .zip yields "sonic.md" again, which is dropped as a duplicate.
    const std::string nome = fs::path(arquivo).filename().string();
    std::vector<std::string> alvos;
    auto juntar = [&](const std::string& radical) {
        // Lower-cased like the stems in the listings, because the prefix comparison is exact. An
        // empty target is refused: it would match every picture.
        const std::string a = texto::primeiros(texto::minusculas(radical), ALVO_ARTE);
        if (!a.empty() && std::find(alvos.begin(), alvos.end(), a) == alvos.end()) alvos.push_back(a);
    };
    juntar(paths::radical(nome));
    // Then the name without each further container or ROM extension, one at a time.
    std::optional<std::optional<std::set<std::string>>> do_es;  // read on first need
    std::string resto = nome;
    while (true) {
        const std::string ext = texto::minusculas_ascii(paths::sufixo(resto));
        // Each pass removes a non-empty suffix, so the loop ends. It also stops at the first
        // suffix nobody recognises, which keeps a dot inside a title, as in "Dr. Mario", from
        // cutting the name short.
        if (ext.empty()) break;
        bool tirar = fakeroms::PART_EXTS.count(ext) > 0 || extractor::is_archive(fs::path(resto));
        if (!tirar) {
            // The outer optional records whether the system's extensions were already asked for;
            // the inner one is empty when there is no such list, and `real_ext` then decides.
            if (!do_es) do_es = adocao::detail::extensoes_do_es(system);
            tirar = *do_es ? (*do_es)->count(ext) > 0 : fakeroms::real_ext(ext);
        }
        if (!tirar) break;
        resto.resize(resto.size() - ext.size());
        juntar(resto);
    }
    return alvos;
}

std::optional<fs::path> arte_do_jogo(const std::string& system, const std::string& arquivo) {
    try {
        const fs::path base = paths::system_dir(system);
        // Targets are the outer loop and folders the inner one, so a match on the fuller name in a
        // later folder beats a match on a shorter name in the first folder.
        for (const std::string& alvo : detail::alvos_de_arte(system, arquivo)) {
            for (const char* pasta : PASTAS_ARTE) {
                const auto l = listagem(base / pasta);
                if (!l) continue;
                if (auto achou = primeira_com_prefixo(*l, alvo)) return achou;
            }
        }
    } catch (const std::exception& e) {
        // Art is optional, so nothing may escape from here: even a failure while building or
        // writing the log line is swallowed, and the caller just gets no picture.
        try {
            paths::log(TAG, "arte de " + system + "/" + arquivo + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return std::nullopt;
}

QString _gb(std::optional<std::int64_t> n) {
    // The one size writer of the program, as the catalogue writes sizes.
    return QString::fromStdString(i18n::tamanho(static_cast<double>(std::max<std::int64_t>(0, n.value_or(0)))));
}

QString _milhar(std::int64_t n) {
    return QString::fromStdString(i18n::numero(n));
}

QString _saudacao(const QTime& hora) {
    // The limits belong to the later greeting: 11:59 is still morning, 12:00 is afternoon and
    // 18:00 is evening. The hours after midnight count as morning.
    const int h = hora.hour();
    if (h < 12) return tx("inicio.bom_dia");
    if (h < 18) return tx("inicio.boa_tarde");
    return tx("inicio.boa_noite");
}

QString _saudacao() {
    const auto& r = relogio_inicio();
    return _saudacao(r ? r() : QTime::currentTime());
}

QString _primeiro_nome(const std::optional<std::string>& email) {
    // Works on the part before the "@", with dots and underscores turned into spaces: "player_one"
    // becomes "player one" and then "Player". A missing address, or one with nothing usable there,
    // gives the generic name.
    const QString endereco = q(email.value_or(std::string()));
    QString antes = endereco.section(QLatin1Char('@'), 0, 0);
    antes.replace(QLatin1Char('.'), QLatin1Char(' ')).replace(QLatin1Char('_'), QLatin1Char(' '));
    antes = antes.trimmed();
    if (antes.isEmpty()) return tx("inicio.jogador");
    const QString palavra = antes.section(QLatin1Char(' '), 0, 0);
    // The first character may be two UTF-16 units.
    const int primeiro = palavra.size() > 1 && palavra.at(0).isHighSurrogate() ? 2 : 1;
    return palavra.left(primeiro).toUpper() + palavra.mid(primeiro).toLower();
}

void abrir_emulationstation(QWidget*, media_proxy::MediaProxyServer*) {
    // The TV menu exists only in Windows builds; nothing to open here.
    if (!tem_menu_roleta()) return;
}

namespace detail {

void definir_relogio_inicio(std::function<QTime()> relogio) { relogio_inicio() = std::move(relogio); }

// Forgets the listings but not the count, so `listagens_de_arte` keeps growing across calls.
void esquecer_arte() {
    auto& c = cache_arte();
    std::lock_guard lock(c.trava);
    c.pastas.clear();
}

int listagens_de_arte() { return cache_arte().listagens.load(); }

}  // namespace detail

// ---- TelaInicio ----

TelaInicio::TelaInicio(std::function<void()> ao_sair, media_proxy::MediaProxyServer* proxy)
    : Pagina(), ao_sair_(std::move(ao_sair)), proxy_(proxy) {
    raiz->setSpacing(0);
    corpo_ = new QWidget;
    corpo_->setObjectName(QStringLiteral("linha"));
    coluna_ = new QVBoxLayout(corpo_);
    coluna_->setContentsMargins(4, 4, 8, 24);
    coluna_->setSpacing(tokens::GAP_SECAO);
    raiz->addWidget(rolagem(corpo_), 1);
    // Built on entry (`ao_entrar`), which the start-up runs before the window shows; a page
    // shown without an entry builds itself when first shown.
}

TelaInicio::~TelaInicio() = default;

// Entering rebuilds each time, so games installed or removed since the last visit show up.
void TelaInicio::ao_entrar() { montar(); }

void TelaInicio::montar() {
    // Set first, so that `showEvent` does not build the page a second time.
    montada_ = true;
    ativos.clear();
    recentes.clear();
    botoes_sistemas.clear();
    // Cleared before the old widgets go. While this is null, `atualizar_ativos` returns at once
    // and cannot add rows to a layout that is being torn down.
    caixa_ativos_ = nullptr;
    vazio_downloads_ = nullptr;
    // `takeAt` hands over the layout item but deleting it does not delete its widget, so both are
    // dealt with. The widget is hidden now and destroyed from the event loop, which lets one whose
    // signal led here finish handling it.
    while (QLayoutItem* item = coluna_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }

    instalados.clear();
    try {
        instalados = db::installed_games();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("jogos instalados ilegíveis: ") + e.what());
        // An unreadable store is treated as no installed games, and the page is still built.
        instalados.clear();
    }

    coluna_->addWidget(bloco_saudacao());
    coluna_->addWidget(bloco_hero());
    coluna_->addWidget(acesso_rapido());
    coluna_->addWidget(bloco_recentes());
    coluna_->addStretch(1);
    // Runs last because it needs the shortcut box that `acesso_rapido` has just made.
    ajustar_sistemas();
}

QWidget* TelaInicio::bloco_saudacao() {
    auto* bloco = new QWidget;
    bloco->setObjectName(QStringLiteral("linha"));
    auto* v = new QVBoxLayout(bloco);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    auto* lb = new QLabel(_saudacao() + QStringLiteral(", ") + _primeiro_nome(email_da_conta()));
    // The name comes from a stored setting, so it must not be interpreted as markup.
    lb->setTextFormat(Qt::PlainText);
    lb->setObjectName(QStringLiteral("saudacao"));
    lb->setFont(fontes::fonte("pagina"));
    saudacao = lb;
    v->addWidget(lb);
    v->addWidget(subtitulo(tx("inicio.vamos_jogar_hoje")));
    return bloco;
}

namespace {

// Whether the store knows any console, i.e. the list of games was fetched at least once. A
// store that cannot be read counts as known: the start hero then offers the catalogue.
bool tem_catalogo() {
    try {
        return !db::all_systems().empty();
    } catch (...) {
        return true;
    }
}

}  // namespace

QWidget* TelaInicio::bloco_hero() {
    auto* h = new Hero;
    hero = h;
    // The cases are tried in order: an installed game to continue, then a store without consoles,
    // then the TV menu where it exists, and finally the catalogue.
    if (!instalados.empty()) {
        const db::Jogo& j = instalados.front();
        const LinhaDeJogo linha_jogo(j.como_mapa());
        const auto arte = arte_do_jogo(j.system, j.file);
        h->definir(q(linha_jogo.nome_exibido()), bonito(q(j.system)) + QStringLiteral(" · ") + _gb(j.disk_size),
                   arte ? q(arte->string()) : QString(), tx("inicio.continue_jogando"), tx("games.play"));
        // The handler holds its own copy of the row, because `j` refers into `instalados`, which
        // the next rebuild replaces.
        connect(h, &Hero::clicado, this, [this, linha_jogo] { jogar_diretamente(this, linha_jogo); });
    } else if (!tem_catalogo()) {
        // A fresh install: nothing to choose from until the list of games is fetched, and
        // that needs the server configuration file first.
        const bool sem_config = !falta_configuracao().isEmpty();
        h->definir(tx("inicio.sua_biblioteca_ainda_esta"),
                   sem_config ? tx("inicio.falta_arquivo_configuracao_servidor")
                              : tx("inicio.busque_lista_jogos_atualizar"),
                   QString(), tx("inicio.comece_aqui"), tx("inicio.abrir_atualizar"));
        connect(h, &Hero::clicado, this, [this] { ir_para(QStringLiteral("sync")); });
    } else if (tem_menu_roleta()) {
        h->definir(tx("inicio.sua_biblioteca_esta_pronta"), tx("inicio.escolha_jogo_baixar_jogar"),
                   QString(), tx("inicio.comece_aqui"), tx("inicio.abrir_menu"));
        connect(h, &Hero::clicado, this, [this] {
            abrir_emulationstation(this, proxy_);
            // The exit callback is optional, and an empty `std::function` would throw if called.
            if (ao_sair_) ao_sair_();
        });
    } else {
        h->definir(tx("inicio.sua_biblioteca_esta_pronta"), tx("inicio.escolha_jogo_baixar_jogar"),
                   QString(), tx("inicio.comece_aqui"), tx("inicio.abrir_catalogo"));
        connect(h, &Hero::clicado, this, [this] { ir_para(QStringLiteral("catalogo")); });
    }
    return h;
}

QWidget* TelaInicio::acesso_rapido() {
    auto* bloco = new QWidget;
    bloco->setObjectName(QStringLiteral("linha"));
    auto* v = new QVBoxLayout(bloco);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    v->addWidget(new TituloSecao(tx("inicio.seus_sistemas")));

    std::map<std::string, std::int64_t> contagem;
    // With games installed, the shortcuts count those and open the games page. Otherwise they
    // count the catalogue's files and open the catalogue.
    QString destino = QStringLiteral("jogos");
    for (const auto& j : instalados) ++contagem[j.system];
    if (instalados.empty()) {
        destino = QStringLiteral("catalogo");
        try {
            for (const auto& s : db::all_systems()) {
                const auto n = static_cast<std::int64_t>(db::arquivos_do_catalogo(s.name).size());
                // Systems without files get no shortcut.
                if (n > 0) contagem[s.name] = n;
            }
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("contagem do catálogo ilegível: ") + e.what());
            // Drops counts gathered before the failure, so the page shows the hint below instead
            // of a partial picture.
            contagem.clear();
        }
    }
    if (contagem.empty()) {
        v->addWidget(apoio(tx("inicio.use_atualizar_trazer_lista")));
        return bloco;
    }

    struct Item {
        std::string sistema;
        QString nome;
        std::int64_t n;
    };
    std::vector<Item> itens;
    for (const auto& [s, n] : contagem) itens.push_back({s, bonito(q(s)), n});
    // Largest count first, ties by displayed name: counts 5, 12 and 5 come out as 12, then the two
    // fives alphabetically. If the names are equal too, the stable sort keeps the map's order by
    // system key.
    std::stable_sort(itens.begin(), itens.end(), [](const Item& a, const Item& b) {
        if (a.n != b.n) return a.n > b.n;
        return QString::compare(a.nome, b.nome, Qt::CaseSensitive) < 0;
    });
    // Cut after sorting, so the systems that stay are those with the most games.
    if (itens.size() > MAX_SISTEMAS) itens.resize(MAX_SISTEMAS);

    auto* caixa = new QWidget;
    caixa->setObjectName(QStringLiteral("linha"));
    auto* fluxo = new Fluxo(caixa, 8);
    for (const Item& it : itens) {
        QPushButton* b = botao(it.nome + QStringLiteral("  ·  ") + _milhar(it.n));
        b->setAccessibleName(tx("inicio.abrir", {{"nome", it.nome.toStdString()}}));
        const std::string sistema = it.sistema;
        // Captures copies, since the item list is gone by the time of a click. Only the games page
        // receives a platform to filter by; the catalogue opens unfiltered.
        connect(b, &QPushButton::clicked, this, [this, destino, sistema] {
            if (destino == u"jogos")
                ir_para(destino, sistema);
            else
                ir_para(destino);
        });
        fluxo->addWidget(b);
        botoes_sistemas.emplace_back(b);
    }
    caixa_sistemas = caixa;
    v->addWidget(caixa);
    return bloco;
}

QWidget* TelaInicio::bloco_recentes() {
    auto* bloco = new QWidget;
    bloco->setObjectName(QStringLiteral("linha"));
    caixa_downloads = bloco;
    auto* v = new QVBoxLayout(bloco);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    v->addWidget(new TituloSecao(tx("config.aba_downloads")));
    auto* ativos_box = new QVBoxLayout;
    ativos_box->setContentsMargins(0, 0, 0, 0);
    ativos_box->setSpacing(8);
    v->addLayout(ativos_box);
    // Must be set before the call below, which does nothing without it. That call also fills
    // `ativos`, which decides further down whether the empty state is visible.
    caixa_ativos_ = ativos_box;
    atualizar_ativos();

    // Takes the front of `instalados` in the order the database returned it, up to the limit.
    const std::size_t n = std::min<std::size_t>(RECENTES, instalados.size());
    if (n == 0) {
        // Kept while jobs run, so the last one to leave brings it back without a rebuild.
        OpcoesBotao o;
        o.ao_clicar = [this] { ir_para(QStringLiteral("catalogo")); };
        auto* vazio = new EstadoVazio(QStringLiteral("download"), tx("inicio.nada_baixado_ainda"),
                                      tx("inicio.jogos_voce_baixar_aparecem"),
                                      botao(tx("jogos.abrir_catalogo"), o));
        vazio->setVisible(ativos.empty());
        vazio_downloads_ = vazio;
        v->addWidget(vazio);
        return bloco;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const db::Jogo& j = instalados[i];
        const LinhaDeJogo linha_jogo(j.como_mapa());
        const auto arte = arte_do_jogo(j.system, j.file);
        auto* row = new LinhaDownload(q(linha_jogo.nome_exibido()), bonito(q(j.system)), _gb(j.disk_size),
                                      tx("inicio.instalado"), arte ? q(arte->string()) : QString(), std::nullopt,
                                      nullptr, QVariant::fromValue(linha_jogo));
        // The row hands back the game it was given as a `QVariant`; the type is checked before it
        // is unpacked.
        connect(row, &LinhaDownload::jogar, this, [this](const QVariant& dados) {
            if (dados.canConvert<LinhaDeJogo>()) jogar_diretamente(this, dados.value<LinhaDeJogo>());
        });
        v->addWidget(row);
        recentes.emplace_back(row);
    }
    return bloco;
}

// Brings the job rows in line with the manager's list: rows whose job is gone leave, known ones
// are updated in place and new ones are appended. Rows already present keep their position and
// their widget across progress signals.
void TelaInicio::atualizar_ativos() {
    if (!caixa_ativos_) return;
    std::vector<std::pair<QString, catalogo_membros::JogoMembro>> lista;
    GerenciadorInstalacoes* g = nullptr;
    try {
        g = &gerenciador();
        ligar_gerenciador();
        lista = g->ativos();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("gerenciador de instalações: ") + e.what());
        // Without a manager the existing rows stay as they are.
        return;
    } catch (...) {
        return;
    }

    std::set<std::string> vivos;
    for (const auto& [id, jogo] : lista) vivos.insert(id.toStdString());
    for (auto it = ativos.begin(); it != ativos.end();) {
        if (vivos.count(it->first)) {
            ++it;
            continue;
        }
        // The row's own click may be what ended the job: it leaves later, never under it.
        if (it->second) {
            it->second->hide();
            it->second->deleteLater();
        }
        // `erase` returns the next valid iterator, which is why the loop header does not advance.
        it = ativos.erase(it);
    }

    for (const auto& [id, jogo] : lista) {
        // A job with no progress reported yet starts from a default `Andamento`.
        const Andamento a = g->andamento(id).value_or(Andamento{});
        const bool pausado = g->pausado(id);
        QString status;
        // The order sets the priority: a paused job reads as paused even if it is also queued or
        // being cancelled, and the percentage appears only when none of the three holds. The text
        // is truncated, so a fraction of 0.427 reads "42%" while the bar receives 42.7.
        if (pausado)
            status = tx("cartoes.pausado");
        else if (g->na_fila(id))
            status = tx("cartoes.fila");
        else if (g->cancelando(id))
            status = tx("inicio.cancelando");
        else
            status = QString::number(static_cast<int>(std::clamp(a.fracao, 0.0, 1.0) * 100.0)) + QStringLiteral("%");
        const double progresso = std::clamp(a.fracao, 0.0, 1.0) * 100.0;  // the row reads a percentage
        const std::string chave = id.toStdString();
        const auto it = ativos.find(chave);
        // An entry whose row is null falls through and gets a new row under the same key.
        if (it != ativos.end() && it->second) {
            it->second->atualizar(status, progresso, a.texto, pausado);
            continue;
        }
        auto* row = new LinhaDownload(q(jogo.nome), q(jogo.categoria.value_or(std::string())),
                                      q(jogo.tamanho.value_or(std::string())), status, QString(), progresso, nullptr,
                                      QVariant(), a.texto, true, pausado);
        // The job is captured by id and the manager is fetched again at click time. Exceptions
        // stop here because they must not pass through Qt's signal delivery.
        connect(row, &LinhaDownload::pausar, this, [id = id] {
            try {
                gerenciador().alternar_pausa(id);
            } catch (...) {
            }
        });
        connect(row, &LinhaDownload::cancelar, this, [id = id] {
            try {
                gerenciador().cancelar(id, tx("inicio.cancelar_inicio"));
            } catch (...) {
            }
        });
        caixa_ativos_->addWidget(row);
        ativos[chave] = row;
    }
    // The empty state exists only when no game is installed; then it gives way to the job rows and
    // returns once they are all gone.
    if (vazio_downloads_) vazio_downloads_->setVisible(ativos.empty());
}

void TelaInicio::ligar_gerenciador() {
    // Without this guard each refresh would add another pair of connections, and one signal would
    // run the handlers many times.
    if (ligado_ao_gerenciador_) return;
    GerenciadorInstalacoes& g = gerenciador();
    connect(&g, &GerenciadorInstalacoes::mudou, this, [this](const QString&) { atualizar_ativos(); });
    connect(&g, &GerenciadorInstalacoes::terminou, this, [this](const QString&, const auto&, const auto&) {
        // A hidden page skips the rebuild; `ao_entrar` does it on the next visit.
        if (isVisible()) montar();
    });
    // Set after connecting, so if `gerenciador` throws, the next refresh tries again.
    ligado_ao_gerenciador_ = true;
}

void TelaInicio::ajustar_sistemas() {
    if (!caixa_sistemas) return;
    auto* fluxo = caixa_sistemas->layout();
    if (!fluxo) return;
    // The 12 is the column's left and right margins, 4 and 8. A body 1000 wide leaves 988 for the
    // buttons, and one not yet laid out is taken as at least 200.
    const int largura = std::max(200, corpo_->width() - 12);
    // The buttons wrap, so the height depends on the width and has to be fixed again whenever that
    // changes.
    caixa_sistemas->setFixedHeight(fluxo->heightForWidth(largura));
}

void TelaInicio::ir_para(const QString& chave, const std::optional<std::string>& sistema) {
    // Does nothing when the page is not inside a `Janela`.
    Janela* j = janela_de(this);
    if (!j) return;
    j->mostrar(chave);
    // The filter is applied after the page is shown, and only if the key leads to a `TelaJogos`;
    // otherwise the navigation stands without it.
    if (!sistema) return;
    const auto it = j->telas.find(chave);
    if (it == j->telas.end()) return;
    if (auto* tela = qobject_cast<TelaJogos*>(it->second)) tela->filtrar_plataforma(*sistema);
}

void TelaInicio::resizeEvent(QResizeEvent* e) {
    Pagina::resizeEvent(e);
    ajustar_sistemas();
}

void TelaInicio::showEvent(QShowEvent* e) {
    Pagina::showEvent(e);
    if (!montada_) montar();
    // Repeated on each show, since the width used when the page was built may not be the one it is
    // shown with.
    ajustar_sistemas();
}

}  // namespace tavix::ui
