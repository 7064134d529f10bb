/*
 * Turns an icon name and a colour into SVG text, a pixmap, a QIcon or a file path for a
 * stylesheet. Everything starts at `texto_bruto`, which reads a file once and keeps its uncoloured
 * text; `svg` colours a copy, `pixmap` renders it into a least-recently-used cache, and `icone`
 * combines such pixmaps into states. `arquivo_temporario` takes the same coloured text and writes
 * it into a private folder chosen once per process. The text cache, pixmap cache and counters are
 * shared by all callers.
 */
#include "ui_qt/theme/icones.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <list>
#include <unordered_map>

#include "tavix_core/paths.hpp"

namespace tavix::ui::icones {

// A name that is not a key here is used as the file name itself, so both "inicio" and "house"
// reach house.svg.
const std::map<QString, QString> APELIDOS{
    {"inicio", "house"},
    {"colecoes", "layout-grid"},
    {"jogos", "gamepad-2"},
    {"download", "download"},
    {"atualizar", "refresh-cw"},
    {"config", "settings"},
    {"emuladores", "joystick"},
    {"controle", "gamepad-2"},
    {"save", "save"},
    {"play", "play"},
    {"sino", "bell"},
    {"ajuda", "circle-help"},
    {"externo", "external-link"},
    {"placa", "cpu"},
    {"busca", "search"},
    {"traducao", "languages"},
    {"online", "globe"},
    {"pessoas", "users"},
    {"trofeu", "trophy"},
    {"chat", "message-circle"},
    {"olho", "eye"},
    {"aperto", "handshake"},
    {"disco", "hard-drive"},
    {"cadeado", "lock"},
    {"novo", "sparkles"},
    {"copiar", "copy"},
    {"mais", "plus"},
    {"reticencias", "ellipsis-vertical"},
    {"restaurar", "rotate-ccw"},
    {"alerta", "circle-alert"},
    {"aviso", "triangle-alert"},
    {"info", "info"},
    {"ok", "circle-check"},
    {"erro", "circle-x"},
    {"seta", "chevron-down"},
    {"seta_direita", "chevron-right"},
    {"check", "check"},
    {"pausa", "pause"},
    {"x", "x"},
    {"min", "minus"},
    {"max", "square"},
    {"roleta", "disc-3"},
    {"pasta", "folder-open"},
    {"lixeira", "trash-2"},
    {"filtro", "list-filter"},
    {"ordenar", "arrow-up-down"},
    {"carregando", "loader-circle"},
    {"sem_capa", "image-off"},
    {"relogio", "clock"},
    {"monitor", "monitor-cog"},
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t LIMITE_PIXMAPS = 512;

QHash<QString, QByteArray> textos;
int n_leituras = 0;
int n_renderizacoes = 0;

// Least recently used first in `ordem`; `mapa` points into it.
struct CachePixmaps {
    // List iterators stay valid when nodes move or others are erased, which lets the map keep
    // them. The two containers must change together: one entry in each per key.
    std::list<std::pair<QString, QPixmap>> ordem;
    std::unordered_map<QString, std::list<std::pair<QString, QPixmap>>::iterator> mapa;
};
CachePixmaps cache;

// Keeps the result under the name asked for, and keeps an empty text too, so a missing file is
// looked for once. The reference points into the hash and may not outlive the next insertion;
// `svg` copies it at once.
const QByteArray& texto_bruto(const QString& nome) {
    auto it = textos.find(nome);
    if (it != textos.end()) return *it;
    const auto apelido = APELIDOS.find(nome);
    const QString arquivo = (apelido != APELIDOS.end() ? apelido->second : nome) + ".svg";
    QByteArray dados;
    // A name is a bare file name: anything that would leave the folder reads nothing.
    if (!arquivo.contains(u'/') && !arquivo.startsWith(u'.')) {
        QFile f(QString::fromStdString((paths::ASSETS_DIR / "icones").string()) + u'/' + arquivo);
        ++n_leituras;
        if (f.open(QIODevice::ReadOnly)) dados = f.readAll();
    }
    return *textos.insert(nome, dados);
}

double razao_tela() {
    if (!QGuiApplication::instance()) return 1.0;
    const QScreen* tela = QGuiApplication::primaryScreen();
    return tela ? tela->devicePixelRatio() : 1.0;
}

// Halves go to the even number under the default rounding mode: 18 logical pixels at a ratio of
// 1.25 are 22.5 and give 22.
int para_dispositivo(double logico, double razao) {
    return static_cast<int>(std::nearbyint(logico * razao));
}

// Widens the pixmap on the right only, so the drawing keeps its place at the left. With `folga` 8
// at a ratio of 1.5, 12 device pixels are added.
QPixmap com_folga(const QPixmap& base, int folga) {
    if (folga <= 0) return base;
    const double razao = base.devicePixelRatio();
    QPixmap largo(base.width() + para_dispositivo(folga, razao), base.height());
    largo.fill(Qt::transparent);
    {
        QPainter p(&largo);
        // Painted at ratio 1 so that one source pixel covers one target pixel; at ratio 2 the
        // painter would draw it at half its pixel size. The real ratio is put back once the
        // painter has ended.
        QPixmap sem_razao = base;
        sem_razao.setDevicePixelRatio(1.0);
        p.drawPixmap(0, 0, sem_razao);
    }
    largo.setDevicePixelRatio(razao);
    return largo;
}

// Accepts only a real directory owned by this user and closed to everyone else. lstat does not
// follow a symbolic link, so a link to a folder is refused. Open permissions are narrowed first:
// 0755 becomes 0700, and a failed chmod refuses the folder.
bool pasta_segura(const fs::path& pasta) {
    struct stat st{};
    if (::lstat(pasta.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(pasta.c_str(), 0700) != 0) return false;
    return true;
}

QString criar_pasta_privada() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        const fs::path pasta = fs::path(xdg) / "tavix";
        // An existing name is no failure here, because the folder is kept between runs;
        // `pasta_segura` then decides whether it can be used.
        if (::mkdir(pasta.c_str(), 0700) == 0 || errno == EEXIST) {
            if (pasta_segura(pasta)) return QString::fromStdString(pasta.string());
        }
    }
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // Without a runtime folder, one folder per user in the temporary folder, kept from one run
    // to the next (the files are rewritten on every use), checked like the one above.
    const fs::path do_usuario = base / ("tavix-" + std::to_string(::geteuid()));
    if ((::mkdir(do_usuario.c_str(), 0700) == 0 || errno == EEXIST) && pasta_segura(do_usuario))
        return QString::fromStdString(do_usuario.string());
    // That name taken by something else: a fresh folder of this process's own.
    std::string modelo = (base / "tavix-ic-XXXXXX").string();
    // mkdtemp replaces the X characters inside `modelo` itself, so the string then holds the
    // folder's real name.
    if (::mkdtemp(modelo.data())) return QString::fromStdString(modelo);
    return {};
}

// Keeps ASCII letters, digits, "_" and "-" only, so the result fits in a file name and an unquoted
// path: "seta" with "#A78BFA" becomes "seta_A78BFA".
QString chave_arquivo(const QString& nome, const QString& cor) {
    QString chave;
    for (QChar c : nome + u'_' + cor)
        if ((c.unicode() < 128 && c.isLetterOrNumber()) || c == u'_' || c == u'-') chave += c;
    return chave;
}

// Writes `dados` to a unique name in the target's folder, then renames it over the target.
bool gravar_substituindo(const QString& destino, const QByteArray& dados) {
    // The temporary name must be in the target's folder, since a rename cannot cross file systems.
    // A reader then finds either the old file or the complete new one.
    std::string modelo = destino.toStdString() + ".XXXXXX";
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const char* p = dados.constData();
    qsizetype falta = dados.size();
    bool ok = true;
    // write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (falta > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(falta));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        falta -= n;
    }
    // A write error may only be reported at close, so a failed close also keeps the old target.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(modelo.c_str(), destino.toStdString().c_str()) == 0) return true;
    ::unlink(modelo.c_str());
    return false;
}

}  // namespace

QByteArray svg(const QString& nome, const QString& cor) {
    QByteArray texto = texto_bruto(nome);
    if (texto.isEmpty()) return {};
    // The colour and the opacity go into separate SVG attributes: "rgba(255,8,0,0.5)" gives
    // stroke="#FF0800" and stroke-opacity="0.5". Without exactly four parts the text is returned
    // with currentColor still in it.
    if (cor.startsWith(QLatin1String("rgba"))) {
        const qsizetype a = cor.indexOf(u'('), b = cor.lastIndexOf(u')');
        const QStringList partes = cor.mid(a + 1, b - a - 1).split(u',');
        if (partes.size() == 4) {
            QString hex = QStringLiteral("#");
            for (int i = 0; i < 3; ++i)
                hex += QStringLiteral("%1").arg(partes[i].trimmed().toInt(), 2, 16, QChar(u'0')).toUpper();
            const QByteArray novo = "stroke=\"" + hex.toUtf8() + "\" stroke-opacity=\"" +
                                    partes[3].trimmed().toUtf8() + "\"";
            texto.replace("stroke=\"currentColor\"", novo);
        }
        return texto;
    }
    texto.replace("currentColor", cor.toUtf8());
    return texto;
}

QPixmap pixmap(const QString& nome, const QString& cor, int tam) {
    const double razao = razao_tela();
    // The separator cannot occur in ordinary names or colours, so the parts do not run together.
    // The ratio is part of the key because the same icon needs other pixels on another screen; 17
    // digits tell any two doubles apart.
    const QString chave = nome + u'\x1f' + cor + u'\x1f' + QString::number(tam) + u'\x1f' +
                          QString::number(razao, 'g', 17);
    if (auto it = cache.mapa.find(chave); it != cache.mapa.end()) {
        // Moves the entry to the recent end without copying it, and the iterator held in the map
        // stays valid.
        cache.ordem.splice(cache.ordem.end(), cache.ordem, it->second);
        return it->second->second;
    }
    const int lado = std::max(1, para_dispositivo(tam, razao));
    QPixmap pm(lado, lado);
    pm.fill(Qt::transparent);
    const QByteArray texto = svg(nome, cor);
    // A missing icon leaves the pixmap transparent. It is cached like the others but not counted
    // as rendered.
    if (!texto.isEmpty()) {
        QSvgRenderer r(texto);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        r.render(&p, QRectF(0, 0, lado, lado));
        ++n_renderizacoes;
    }
    // Set after painting, so that the drawing above works in device pixels from 0 to `lado`.
    pm.setDevicePixelRatio(razao);
    cache.ordem.emplace_back(chave, pm);
    cache.mapa[chave] = std::prev(cache.ordem.end());
    // A call adds at most one entry, so removing one is enough to return from 513 to 512. The map
    // entry goes first because its key is read from the list node.
    if (cache.ordem.size() > LIMITE_PIXMAPS) {
        cache.mapa.erase(cache.ordem.front().first);
        cache.ordem.pop_front();
    }
    return pm;
}

QIcon icone(const QString& nome, const QString& cor, const OpcoesIcone& opcoes) {
    QIcon ic;
    ic.addPixmap(com_folga(pixmap(nome, cor, opcoes.tam), opcoes.folga), QIcon::Normal, QIcon::Off);
    ic.addPixmap(com_folga(pixmap(nome, tokens::DESABILITADO, opcoes.tam), opcoes.folga),
                 QIcon::Disabled, QIcon::Off);
    // The active colour serves both the checked state and the hovered one. Without it Qt derives
    // those states from the normal pixmap.
    if (opcoes.cor_ativa) {
        const QPixmap ativo = com_folga(pixmap(nome, *opcoes.cor_ativa, opcoes.tam), opcoes.folga);
        ic.addPixmap(ativo, QIcon::Normal, QIcon::On);
        ic.addPixmap(ativo, QIcon::Active, QIcon::Off);
        ic.addPixmap(ativo, QIcon::Active, QIcon::On);
    }
    return ic;
}

QString arquivo_temporario(const QString& nome, const QString& cor, int tam) {
    const QString pasta = detail::pasta_privada();
    if (pasta.isEmpty()) return {};
    const QString caminho = pasta + QStringLiteral("/tavix_ic_") + chave_arquivo(nome, cor) +
                            QStringLiteral(".svg");
    QByteArray conteudo = svg(nome, cor);
    const QByteArray lado = QByteArray::number(tam);
    conteudo.replace("width=\"24\"", "width=\"" + lado + "\"");
    conteudo.replace("height=\"24\"", "height=\"" + lado + "\"");
    // When the write fails, a file left by an earlier call or run still serves; the path is empty
    // only if there is none.
    if (!gravar_substituindo(caminho, conteudo) && !QFile::exists(caminho)) return {};
    QString barra = caminho;
    barra.replace(u'\\', u'/');
    return barra;
}

namespace detail {

QString pasta_privada() {
    // Chosen on the first call and kept, an empty result included, so a failure is not tried again
    // in this process.
    static const QString pasta = criar_pasta_privada();
    return pasta;
}

int leituras() { return n_leituras; }
int renderizacoes() { return n_renderizacoes; }

}  // namespace detail

}  // namespace tavix::ui::icones
