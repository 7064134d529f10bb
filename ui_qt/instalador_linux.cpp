/*
 * Runs the graphical setup wizard on Linux: it collects a folder and options, lets a bash script
 * do the installing and shows its progress. main opens one AssistenteInstalacao window, whose
 * pages change through avancar and ir_para. iniciar_script starts the script, ler_saida cuts its
 * output into lines, and tratar_linha takes progress, warnings and the last message from them.
 * terminar stores the exit code, and concluir runs once all output is read, leading to the done
 * page or to a retry. The plain functions before the class handle folders, mounts, the environment
 * and translation without any window state.
 */
#include "ui_qt/instalador_linux.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tavix_core/erro.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/traducao_qt.hpp"
#include "ui_qt/widgets.hpp"

// POSIX leaves the declaration of this variable to the program; ambiente_atual walks it.
extern char** environ;

namespace tavix::ui::instalador_linux {

namespace {

namespace proc = tavix::plataforma::linux;

// Longest unfinished piece of output kept while waiting for its "\n" (1 MiB): a longer one is
// logged as a line of its own, cut where no character is split.
constexpr qsizetype LIMITE_PEDACO = qsizetype{1} << 20;
// Most output bytes handled per turn of the event loop, so a flood of lines never freezes the
// window: the rest waits for the next turn.
constexpr qint64 LEITURA_POR_VEZ = 16 * 1024;

QString qcaminho(const fs::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.string())); }
fs::path fcaminho(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }

// A file that can't be opened and an empty one both give an empty text.
QString ler_texto(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return {};
    std::stringstream s;
    s << f.rdbuf();
    return QString::fromUtf8(s.str());
}

// The error_code overload doesn't throw when a parent folder can't be read; such a path counts as
// absent.
bool existe(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool e_pasta(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Gives equal folders one spelling, so they can be compared: "/a/./b/" becomes "/a/b", while "/"
// keeps its slash. It works on the text alone and follows no links.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    const std::string s = n.string();
    if (s.size() > 1 && s.back() == '/') n = fs::path(s.substr(0, s.size() - 1));
    return n;
}

// The cleaned line without the "=" signs and spaces around it ("== Programa ==" -> "Programa").
QString sem_iguais(const QString& linha) {
    qsizetype i = 0;
    qsizetype f = linha.size();
    auto e_borda = [](QChar c) { return c == u'=' || c.isSpace(); };
    while (i < f && e_borda(linha[i])) ++i;
    while (f > i && e_borda(linha[f - 1])) --f;
    return linha.mid(i, f - i);
}

bool linha_de_status(const QString& t) {
    return t.startsWith(tx("common.ok")) || t.startsWith(QStringLiteral("--")) ||
           t.startsWith(QStringLiteral("baixando")) || t.startsWith(QStringLiteral("o AppImage"));
}

// Plain text format keeps a path or an error message with "<" in it from being read as markup.
QLabel* texto(const QString& t, const char* objeto) {
    auto* l = new QLabel(t);
    l->setObjectName(QString::fromLatin1(objeto));
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// Needed after a change of object name: the stylesheet picks its rules by that name, but Qt
// doesn't apply them again by itself.
void restilizar(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

// `col` receives the card's layout for the caller to fill; the frame owns it.
QFrame* cartao(QVBoxLayout** col) {
    auto* c = new QFrame;
    c->setObjectName(QStringLiteral("cartao"));
    auto* l = new QVBoxLayout(c);
    l->setContentsMargins(20, 16, 20, 16);
    *col = l;
    return c;
}

QVBoxLayout* coluna(QWidget* pagina, int espaco) {
    auto* l = new QVBoxLayout(pagina);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(espaco);
    return l;
}

QString texto_livre(const std::optional<std::uint64_t>& gb) {
    return gb ? tx("instalador.gb_livres", {{"n", *gb}}) : tx("instalador.espaco_desconhecido");
}

// Writes `dados` to `destino` through a private temporary file (0600) in the same folder, then
// renames it over the target, so a cut copy is never taken for the file. Raises system_error.
void gravar_privado(const fs::path& destino, const QByteArray& dados) {
    // rename can replace the target in one step only within a single file system, hence a
    // temporary file beside it.
    std::string modelo = (destino.parent_path() / ("." + destino.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    // Takes the error as a value, because close and unlink may overwrite errno before it is
    // thrown.
    auto desfazer = [&](int erro) {
        ::close(fd);
        ::unlink(modelo.c_str());
        throw std::system_error(erro, std::generic_category());
    };
    if (::fchmod(fd, 0600) != 0) desfazer(errno);
    const char* p = dados.constData();
    qsizetype falta = dados.size();
    while (falta > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(falta));
        if (n < 0) {
            // A signal came before any byte was written, so the same write is tried again.
            if (errno == EINTR) continue;
            desfazer(errno);
        }
        // write may accept fewer bytes than asked, and the loop goes on from there.
        p += n;
        falta -= n;
    }
    // The content has to reach the disk before the rename, or a power cut could leave the final
    // name on an incomplete file.
    if (::fsync(fd) != 0) desfazer(errno);
    // desfazer must not be used from here on: Linux releases the descriptor even when close fails,
    // and closing it twice could hit another file.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(modelo.c_str());
        throw std::system_error(e, std::generic_category());
    }
    if (::rename(modelo.c_str(), destino.c_str()) != 0) {
        const int e = errno;
        ::unlink(modelo.c_str());
        throw std::system_error(e, std::generic_category());
    }
}

}  // namespace

// ---- Plain functions ----

bool OpcaoPasta::fs_ruim() const {
    const std::string t = fs.toStdString();
    return std::find(FS_SEM_LINUX.begin(), FS_SEM_LINUX.end(), t) != FS_SEM_LINUX.end();
}

// Reduces a line of terminal output to what stays visible: the text after the last carriage
// return, without escape sequences and trailing blanks. "10%\r50%\r" gives "50%", and an "OK"
// wrapped in colour codes gives "OK".
QString limpar_linha(const QString& linha) {
    QString s = linha;
    while (s.endsWith(u'\r')) s.chop(1);
    // The returns at the end are already gone here; otherwise a line ending in "\r\n" would come
    // out empty.
    if (const qsizetype cr = s.lastIndexOf(u'\r'); cr >= 0) s = s.mid(cr + 1);
    QString out;
    out.reserve(s.size());
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n;) {
        if (s[i] == QChar(0x1b) && i + 1 < n && s[i + 1] == u'[') {
            qsizetype j = i + 2;
            while (j < n && ((s[j] >= u'0' && s[j] <= u'9') || s[j] == u';')) ++j;
            // Only ESC, "[", digits or ";" and one closing letter are dropped. An unfinished
            // sequence is copied like other text.
            if (j < n && ((s[j] >= u'a' && s[j] <= u'z') || (s[j] >= u'A' && s[j] <= u'Z'))) {
                i = j + 1;
                continue;
            }
        }
        out += s[i];
        ++i;
    }
    qsizetype fim = out.size();
    while (fim > 0 && out[fim - 1].isSpace()) --fim;
    out.truncate(fim);
    return out;
}

namespace {
// Expects "== " and then a title from PASSOS. The title is matched as a prefix, so the script may
// add text after it; the first matching row gives the key.
std::optional<QString> passo_de_linha_limpa(const QString& limpa) {
    const QString l = limpa.trimmed();
    if (!l.startsWith(QStringLiteral("== "))) return std::nullopt;
    const QString resto = l.mid(3).trimmed();
    for (const Passo& p : PASSOS) {
        if (resto.startsWith(QString::fromUtf8(p.titulo))) return QString::fromLatin1(p.chave);
    }
    return std::nullopt;
}
}  // namespace

// For raw lines. tratar_linha calls passo_de_linha_limpa directly, as its lines are cleaned
// already.
std::optional<QString> passo_da_linha(const QString& linha) { return passo_de_linha_limpa(limpar_linha(linha)); }

namespace {

// The rows of what the script prints (after its marker), and how to recognise each line.
constexpr const char* FALAS_DO_SCRIPT[] = {
    "instalar_sh.pasta", "instalar_sh.gb_livres", "instalar_sh.appimage_ja_esta", "instalar_sh.appimage_copiado",
    "instalar_sh.appimage_direto", "instalar_sh.precisa_fuse", "instalar_sh.extraido", "instalar_sh.programa_ja_esta",
    "instalar_sh.programa_copiado", "instalar_sh.pastas_prontas", "instalar_sh.atalho_pronto",
    "instalar_sh.dependencias_puladas", "instalar_sh.baixando_flathub", "instalar_sh.dependencias_instaladas",
    "instalar_sh.steam_pulada", "instalar_sh.steam_adicionado", "instalar_sh.instalado", "instalar_sh.sem_extrair",
    "instalar_sh.sem_flatpak", "instalar_sh.sem_flathub", "instalar_sh.flathub_nao_terminou",
    "instalar_sh.steam_recusou", "instalar_sh.fora_steamos", "instalar_sh.nome_com_quebra",
    "instalar_sh.raiz_do_sistema", "instalar_sh.pasta_pessoal_inteira", "instalar_sh.dentro_do_programa",
    "instalar_sh.cancelada", "instalar_sh.sem_criar_pasta", "instalar_sh.sem_permissao", "instalar_sh.sem_abrir_pasta",
    "instalar_sh.sem_escrever", "instalar_sh.outra_rodando", "instalar_sh.sem_devolver", "instalar_sh.sem_apagar_sobra",
    "instalar_sh.appimage_nao_encontrado", "instalar_sh.sem_copiar_appimage", "instalar_sh.sem_tirar_copia_antiga",
    "instalar_sh.falta_apprun", "instalar_sh.falta_launcher", "instalar_sh.sem_copiar_programa", "instalar_sh.sem_criar",
    "instalar_sh.sem_marcar", "instalar_sh.sem_ligar_runner", "instalar_sh.sem_gravar", "instalar_sh.sem_atalho",
};

struct Fala {
    const char* chave;
    QRegularExpression padrao;    // the Portuguese text, each value a group
    std::vector<std::string> nomes;  // the values' names, in the groups' order
    qsizetype fixos = 0;             // characters outside the values
};

// Built once from the Portuguese texts of the table (constant for the process).
const std::vector<Fala>& falas() {
    // Each row becomes an anchored pattern in which every {name} turns into "(.+)" and the text
    // around it is escaped. A row "pasta {x} ok" matches "pasta /a ok", stores "x" in `nomes` and
    // counts 6 + 3 = 9 fixed characters.
    static const std::vector<Fala> todas = [] {
        std::vector<Fala> r;
        static const QRegularExpression valor(QStringLiteral("\\{([a-z_]+)\\}"));
        for (const char* chave : FALAS_DO_SCRIPT) {
            const QString pt = QString::fromStdString(i18n::frase(chave).pt);
            Fala f{chave, {}, {}, 0};
            QString padrao = QStringLiteral("^");
            qsizetype de = 0;
            for (auto it = valor.globalMatch(pt); it.hasNext();) {
                const auto m = it.next();
                padrao += QRegularExpression::escape(pt.mid(de, m.capturedStart() - de)) + QStringLiteral("(.+)");
                f.fixos += m.capturedStart() - de;
                f.nomes.push_back(m.captured(1).toStdString());
                de = m.capturedEnd();
            }
            padrao += QRegularExpression::escape(pt.mid(de)) + QStringLiteral("$");
            f.fixos += pt.size() - de;
            f.padrao = QRegularExpression(padrao);
            r.push_back(std::move(f));
        }
        return r;
    }();
    return todas;
}

}  // namespace

// Recognises a Portuguese message of the script, pulls the values out of it and puts them into the
// same row in the current language. A text that matches no row comes back unchanged.
QString fala_na_lingua(const QString& texto) {
    // The row that leaves the least to its values ("não consegui criar a pasta {pasta}" before
    // "não consegui criar {pasta}").
    const Fala* melhor = nullptr;
    QRegularExpressionMatch achado;
    for (const Fala& f : falas()) {
        // A row with no more fixed text than the best so far can't win, so its pattern isn't
        // tried; on a tie the earlier row stays.
        if (melhor && f.fixos <= melhor->fixos) continue;
        const auto m = f.padrao.match(texto);
        if (!m.hasMatch()) continue;
        melhor = &f;
        achado = m;
    }
    if (!melhor) return texto;
    i18n::Valores valores;
    // Group 0 is the whole match, so value i sits in group i + 1.
    for (std::size_t i = 0; i < melhor->nomes.size(); ++i)
        valores[melhor->nomes[i]] = achado.captured(static_cast<int>(i) + 1).toStdString();
    return tx(melhor->chave, valores);
}

// Takes the script's marker off, translates the rest and puts the marker back in front.
QString linha_na_lingua(const QString& linha) {
    const QString t = linha.trimmed();
    struct Marca {
        QString script, na_lingua;
    };
    const Marca marcas[] = {{QStringLiteral("OK"), QStringLiteral("OK ")},
                            {QStringLiteral("--"), QStringLiteral("-- ")},
                            {QStringLiteral("Erro:"), tx("common.error") + QStringLiteral(": ")}};
    for (const Marca& m : marcas) {
        if (!t.startsWith(m.script)) continue;
        const QString resto = t.mid(m.script.size()).trimmed();
        const QString traduzido = fala_na_lingua(resto);
        // A rest that comes back the same was not translated, so the line keeps its original
        // marker and doesn't mix two languages.
        return traduzido == resto ? t : m.na_lingua + traduzido;
    }
    return fala_na_lingua(t);
}

// Replaces only the title at the start and keeps whatever the script wrote after it. If key and
// text don't belong to the same step, the title is returned as given.
QString titulo_na_lingua(const QString& titulo, const QString& chave) {
    for (const Passo& p : PASSOS) {
        const QString pt = QString::fromUtf8(p.titulo);
        if (chave != QLatin1String(p.chave) || !titulo.startsWith(pt)) continue;
        return tx(("instalar_sh.passo_" + std::string(p.chave)).c_str()) + titulo.mid(pt.size());
    }
    return titulo;
}

// The step just announced counts in full, so the last one gives 1. In a list of five, the second
// step would give 2 / 5 = 0.4. An unknown key gives 0.
double fracao_do_passo(const QString& chave) {
    for (std::size_t i = 0; i < PASSOS.size(); ++i) {
        if (chave == QLatin1String(PASSOS[i].chave))
            return static_cast<double>(i + 1) / static_cast<double>(PASSOS.size());
    }
    return 0.0;
}

// Splits at blanks and decodes octal escapes in the same pass, so a decoded blank doesn't separate
// fields: "/media/My\040Disk" is one field, "/media/My Disk".
QStringList detail::campos_de_montagem(const QString& linha) {
    QStringList campos;
    QString atual;
    bool tem = false;
    for (qsizetype i = 0; i < linha.size(); ++i) {
        const QChar c = linha[i];
        if (c == u' ' || c == u'\t') {
            if (tem) campos.push_back(atual);
            atual.clear();
            tem = false;
            continue;
        }
        tem = true;
        // "\NNN": three octal digits stand for one byte (ASCII here: blank, tab, newline, "\").
        if (c == u'\\') {
            const QString oct = linha.mid(i + 1, 3);
            bool ok = oct.size() == 3;
            for (const QChar d : oct) ok = ok && d >= u'0' && d <= u'7';
            if (ok) {
                const int valor = oct.toInt(nullptr, 8);
                // A byte from 0x80 up would be just a part of a UTF-8 character, so such an escape
                // stays as written.
                if (valor < 0x80) {
                    atual += QChar(valor);
                    // Skips the three digits; the loop's own ++i passes the backslash.
                    i += 3;
                    continue;
                }
            }
        }
        atual += c;
    }
    if (tem) campos.push_back(atual);
    return campos;
}

// Mounts nest, so the longest mount point that contains the path decides: for
// /run/media/deck/SD/TAVIX, a mount on /run/media/deck/SD beats the one on /. The comparison is on
// text, so the folder needn't exist yet. `mounts` takes the place of /proc/mounts when given.
QString tipo_fs(const fs::path& caminho, const std::optional<QString>& mounts) {
    QString texto_mounts;
    if (mounts) {
        texto_mounts = *mounts;
    } else {
        std::ifstream f("/proc/mounts", std::ios::binary);
        if (!f) return QString::fromLatin1(FS_DESCONHECIDO);
        std::stringstream s;
        s << f.rdbuf();
        texto_mounts = QString::fromUtf8(s.str());
    }
    const QString p = qcaminho(normal(caminho));
    qsizetype melhor = -1;
    QString tipo = QString::fromLatin1(FS_DESCONHECIDO);
    for (const QString& linha : texto_mounts.split(u'\n')) {
        const QStringList campos = detail::campos_de_montagem(linha);
        // The first three fields of a mount line are the device, the mount point and the type.
        if (campos.size() < 3) continue;
        const QString& ponto = campos[1];
        QString sem_barra = ponto;
        while (sem_barra.size() > 1 && sem_barra.endsWith(u'/')) sem_barra.chop(1);
        // The slash added before the prefix test keeps a mount on /mnt/a from claiming /mnt/ab.
        const bool dentro = p == ponto || p == sem_barra || ponto == u"/" ||
                            p.startsWith(sem_barra + u'/');
        if (dentro && ponto.size() > melhor) {
            melhor = ponto.size();
            tipo = campos[2];
        }
    }
    return tipo;
}

// The folder to install into may not exist yet, so the free space is that of its nearest existing
// ancestor.
std::optional<std::uint64_t> livre_gb(const fs::path& caminho) {
    std::error_code ec;
    // Made absolute first, so that the climb through the parents ends at the root and not at an
    // empty path.
    fs::path p = normal(fs::absolute(caminho, ec));
    if (ec) return std::nullopt;
    while (!existe(p) && p.has_relative_path()) p = p.parent_path();
    const fs::space_info info = fs::space(p, ec);
    // space() marks a value it couldn't determine with -1, which would otherwise show as an
    // enormous amount.
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    // Shifting by 30 bits gives whole GiB, rounded down: 1.9 GiB free shows as 1.
    return static_cast<std::uint64_t>(info.available >> 30);
}

OpcaoPasta opcao_para(const fs::path& caminho, const QString& rotulo, const std::optional<QString>& mounts) {
    OpcaoPasta o;
    o.caminho = caminho;
    o.rotulo = rotulo;
    o.livre_gb = livre_gb(caminho);
    o.fs = tipo_fs(caminho, mounts);
    return o;
}

// Offers the home folder first, then the writable folders found below `media`. Disks may be
// mounted under media/<user> or directly under media, so both levels are read, each sorted by
// path.
std::vector<OpcaoPasta> opcoes_de_pasta(const fs::path& home, const QString& usuario, const fs::path& media,
                                        const std::optional<QString>& mounts) {
    std::vector<OpcaoPasta> opcoes;
    opcoes.push_back(opcao_para(home / "TAVIX", tx("instalador.pasta_pessoal"), mounts));
    const fs::path do_usuario = normal(media / fcaminho(usuario));
    // With an empty user name both bases are the media folder itself, and this set keeps its disks
    // from being listed twice.
    std::set<fs::path> tomadas;
    for (const fs::path& base : {do_usuario, normal(media)}) {
        std::vector<fs::path> pastas;
        std::error_code ec;
        fs::directory_iterator it(base, ec);
        // A base that doesn't exist or can't be read adds no entries and is no error.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (e_pasta(it->path())) pastas.push_back(normal(it->path()));
        }
        std::sort(pastas.begin(), pastas.end());
        for (const fs::path& d : pastas) {
            // The user's own folder turns up when media is listed, but it is the parent of disks
            // and not one of them.
            if (d == do_usuario || tomadas.count(d)) continue;
            // Asks the system for write access, which also fails on a disk mounted read-only.
            if (::access(d.c_str(), W_OK) != 0) continue;
            tomadas.insert(d);
            opcoes.push_back(opcao_para(d / "TAVIX", tx("instalador.cartao_disco", {{"nome", qcaminho(d.filename()).toStdString()}}),
                                        mounts));
        }
    }
    return opcoes;
}

// Appends TAVIX unless the choice already is such a folder, by its name in any letter case or by
// the marker inside it. "/mnt/d" without the marker becomes "/mnt/d/TAVIX", while "/mnt/d/tavix"
// stays.
fs::path pasta_final(const fs::path& escolhida) {
    const fs::path p = normal(escolhida);
    if (qcaminho(p.filename()).toUpper() == u"TAVIX" || existe(p / MARCA_RAIZ)) return p;
    return p / "TAVIX";
}

// A line break is legal in a Linux folder name, but it breaks whatever handles paths line by line,
// as instalacao_anterior does. No value means the folder is accepted.
std::optional<QString> recusa_da_pasta(const fs::path& pasta) {
    const std::string& p = pasta.native();
    if (p.find('\n') == std::string::npos && p.find('\r') == std::string::npos) return std::nullopt;
    return tx("instalador.nome_desta_pasta_tem");
}

// Each argument is an entry of its own, so blanks in a path need no quoting. The dependency and
// Steam parts are on unless a flag turns them off.
QStringList argumentos_instalar(const fs::path& instalar_sh, const fs::path& pasta, const QString& appimage,
                                bool com_dependencias, bool com_steam) {
    QStringList a = {qcaminho(instalar_sh), QStringLiteral("--pasta"), qcaminho(pasta), QStringLiteral("--sim")};
    if (!appimage.isEmpty()) a << QStringLiteral("--appimage") << appimage;
    if (!com_dependencias) a << QStringLiteral("--sem-dependencias");
    if (!com_steam) a << QStringLiteral("--sem-steam");
    return a;
}

// An extracted copy is preferred when it is there. The AppImage path is answered without a look at
// whether the file exists.
fs::path comando_abrir(const fs::path& pasta) {
    const fs::path extraido = pasta / ".tavix_appimage" / "AppRun";
    if (existe(extraido)) return extraido;
    return pasta / "TAVIX.AppImage";
}

// Prepares the environment for child programs. Names in HERDADAS or starting with
// PREFIXO_EMPACOTADOR are dropped, then LD_LIBRARY_PATH is rebuilt from LD_LIBRARY_PATH_ORIG
// without the folders of a mounted AppImage: "/tmp/.mount_ab/lib:/opt/lib" leaves "/opt/lib".
paths::Ambiente ambiente_limpo(const paths::Ambiente& atual) {
    paths::Ambiente env;
    for (const auto& [k, v] : atual) {
        if (std::find(HERDADAS.begin(), HERDADAS.end(), k) != HERDADAS.end()) continue;
        if (k.rfind(PREFIXO_EMPACOTADOR, 0) == 0) continue;
        env.emplace(k, v);
    }
    if (const auto orig = atual.find("LD_LIBRARY_PATH_ORIG"); orig != atual.end()) {
        std::string junto;
        std::stringstream s(orig->second);
        for (std::string parte; std::getline(s, parte, ':');) {
            // An empty entry would make the loader search the current folder, so it is left out
            // too.
            if (parte.empty() || parte.find("/.mount_") != std::string::npos) continue;
            if (!junto.empty()) junto += ':';
            junto += parte;
        }
        if (!junto.empty()) env["LD_LIBRARY_PATH"] = junto;
    }
    return env;
}

paths::Ambiente ambiente_atual() {
    paths::Ambiente env;
    // `environ` itself can be null, for example after clearenv.
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto igual = kv.find('=');
        // Only the first "=" separates, so a value may contain more of them. Entries without a
        // name are skipped.
        if (igual == std::string_view::npos || igual == 0) continue;
        env.emplace(std::string(kv.substr(0, igual)), std::string(kv.substr(igual + 1)));
    }
    return env;
}

// Reads the first line of the `raiz` file and uses it only while that folder exists, so a removed
// installation or an unplugged disk isn't offered.
std::optional<fs::path> instalacao_anterior(const fs::path& conf_dir) {
    std::ifstream f(conf_dir / "raiz", std::ios::binary);
    if (!f) return std::nullopt;
    std::string linha;
    std::getline(f, linha);
    const QString limpa = QString::fromUtf8(linha).trimmed();
    if (limpa.isEmpty()) return std::nullopt;
    const fs::path p = fcaminho(limpa);
    if (!e_pasta(p)) return std::nullopt;
    return p;
}

fs::path pasta_configuracao(const fs::path& home) {
    // An empty XDG_CONFIG_HOME counts as unset, as the XDG specification says.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x) / "tavix";
    return home / ".config" / "tavix";
}

namespace detail {

// Answers the finished lines and leaves the rest in `pendente` for the next call: "ab" pending
// plus "c\nd" gives "abc" and leaves "d". The split is on bytes, before decoding, so a character
// divided between two reads is whole again when it is decoded.
QStringList cortar_linhas(QByteArray& pendente, const QByteArray& chegou) {
    pendente.append(chegou);
    QStringList linhas;
    qsizetype inicio = 0;
    for (;;) {
        const qsizetype fim = pendente.indexOf('\n', inicio);
        if (fim < 0) break;
        linhas << QString::fromUtf8(pendente.constData() + inicio, fim - inicio);
        inicio = fim + 1;
    }
    // One removal after the loop moves the remaining bytes once instead of once per line.
    pendente.remove(0, inicio);
    if (pendente.size() > LIMITE_PEDACO) {
        // Cut before a lead byte, so no character is split.
        qsizetype corte = pendente.size();
        while (corte > 0 && (static_cast<unsigned char>(pendente[corte - 1]) & 0xC0) == 0x80) --corte;
        // The loop before this stepped back over continuation bytes; the lead byte they belong to
        // goes to the next piece with them.
        if (corte > 0 && static_cast<unsigned char>(pendente[corte - 1]) >= 0xC0) --corte;
        // Without a place to cut, the whole buffer goes out, as otherwise it would stay over the
        // limit.
        if (corte == 0) corte = pendente.size();
        linhas << QString::fromUtf8(pendente.constData(), corte);
        pendente.remove(0, corte);
    }
    return linhas;
}

// The last PRETTY_NAME line wins, as it would if a shell read the file. One pair of matching
// quotes is removed, and a missing file or name gives "Linux".
QString nome_do_sistema(const fs::path& os_release) {
    QString nome;
    for (const QString& linha : ler_texto(os_release).split(u'\n')) {
        if (!linha.startsWith(QStringLiteral("PRETTY_NAME="))) continue;
        QString v = linha.mid(12).trimmed();
        if (v.size() >= 2 && ((v.startsWith(u'"') && v.endsWith(u'"')) || (v.startsWith(u'\'') && v.endsWith(u'\''))))
            v = v.mid(1, v.size() - 2);
        nome = v;
    }
    return nome.isEmpty() ? QStringLiteral("Linux") : nome;
}

fs::path assets_do_programa() {
#ifdef TAVIX_PACKAGED
    std::error_code ec;
    // Found from the running executable, because the working folder depends on how the program was
    // started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path(ec) : exe.parent_path()) / "assets";
#else
    return fs::path(TAVIX_SOURCE_DIR) / "assets";
#endif
}

}  // namespace detail

// ---- The window ----

AssistenteInstalacao::AssistenteInstalacao(const QString& appimage, const fs::path& instalar_sh,
                                           const fs::path& assets, Fontes fontes, QWidget* parent)
    : QWidget(parent), appimage_(appimage), instalar_sh_(instalar_sh), fontes_(std::move(fontes)) {
    // Sources the caller left empty are filled with those of the real system, so a test can
    // replace each of them separately.
    if (fontes_.home) {
        home_ = *fontes_.home;
    } else {
        const char* h = std::getenv("HOME");
        home_ = (h && *h) ? fs::path(h) : fcaminho(QDir::homePath());
    }
    // carregar_opcoes dereferences this, so it must hold a value even when USER isn't set.
    if (!fontes_.usuario) {
        const char* u = std::getenv("USER");
        fontes_.usuario = u ? QString::fromLocal8Bit(u) : QString();
    }
    if (!fontes_.escolher_pasta) {
        fontes_.escolher_pasta = [](QWidget* pai, const QString& titulo, const QString& inicio) {
            return QFileDialog::getExistingDirectory(pai, titulo, inicio);
        };
    }
    if (!fontes_.escolher_arquivo) {
        fontes_.escolher_arquivo = [](QWidget* pai, const QString& titulo, const QString& inicio,
                                      const QString& filtro) {
            return QFileDialog::getOpenFileName(pai, titulo, inicio, filtro);
        };
    }
    // Needed before the pages are built, because the welcome page looks there for an earlier
    // installation.
    conf_dir_ = pasta_configuracao(home_);

    setWindowTitle(tx("instalador.instalar_tavix"));
    setMinimumSize(860, 560);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(montar_lateral(assets));

    auto* direita = new QWidget;
    auto* col = new QVBoxLayout(direita);
    col->setContentsMargins(40, 36, 40, 28);
    col->setSpacing(16);
    pilha_ = new QStackedWidget;
    // The order here must follow the page constants, since ir_para uses them as indexes into the
    // stack.
    pilha_->addWidget(pagina_boas_vindas());
    pilha_->addWidget(pagina_pasta());
    pilha_->addWidget(pagina_opcoes());
    pilha_->addWidget(pagina_instalando());
    pilha_->addWidget(pagina_pronto());
    col->addWidget(pilha_, 1);
    auto* rodape = new QHBoxLayout;
    voltar_ = new QPushButton(tx("instalador.voltar"));
    voltar_->setObjectName(QStringLiteral("ghost"));
    primario_ = new QPushButton;
    primario_->setObjectName(QStringLiteral("primario"));
    primario_->setMinimumWidth(180);
    rodape->addWidget(voltar_);
    rodape->addStretch(1);
    rodape->addWidget(primario_);
    col->addLayout(rodape);
    h->addWidget(direita, 1);

    connect(voltar_, &QPushButton::clicked, this, [this] { voltar(); });
    connect(primario_, &QPushButton::clicked, this, [this] { avancar(); });
    theme::foco_so_por_teclado(this);
    // Comes last, as it touches the page stack, the step labels and both buttons.
    ir_para(BOAS_VINDAS);
}

AssistenteInstalacao::~AssistenteInstalacao() {
    if (processo_) {
        // Disconnected before the kill, so that the end of the process doesn't call terminar on a
        // window being destroyed. The wait afterwards is limited to 2000 ms.
        processo_->disconnect(this);
        if (processo_->state() != QProcess::NotRunning) {
            processo_->kill();
            processo_->waitForFinished(2000);
        }
    }
}

QWidget* AssistenteInstalacao::montar_lateral(const fs::path& assets) {
    auto* lateral = new QFrame;
    lateral->setObjectName(QStringLiteral("sidebar"));
    lateral->setFixedWidth(250);
    auto* l = new QVBoxLayout(lateral);
    l->setContentsMargins(24, 28, 24, 24);
    l->setSpacing(6);
    const QPixmap marca(qcaminho(assets / "marca.png"));
    // Without a readable image the name is shown as text.
    if (!marca.isNull()) {
        auto* logo = new QLabel;
        logo->setPixmap(marca.scaledToWidth(190, Qt::SmoothTransformation));
        l->addWidget(logo);
    } else {
        auto* nome = new QLabel(QStringLiteral("TAVIX"));
        nome->setObjectName(QStringLiteral("tituloTela"));
        l->addWidget(nome);
    }
    l->addWidget(texto(tx("instalador.linux_steam_deck"), "apoio"));
    l->addSpacing(28);
    for (std::size_t i = 0; i < ETAPAS.size(); ++i) {
        auto* e = new QLabel(QStringLiteral("%1   %2").arg(i + 1).arg(tx(ETAPAS[i])));
        e->setObjectName(QStringLiteral("apoio"));
        // The position in this list equals the page number, which ir_para relies on to highlight
        // the current step.
        etapas_.push_back(e);
        l->addWidget(e);
    }
    l->addStretch(1);
    l->addWidget(texto(tx("instalador.pode_instalar_novo_cima"),
                       "apoio"));
    return lateral;
}

QWidget* AssistenteInstalacao::pagina_boas_vindas() {
    auto* p = new QWidget;
    auto* l = coluna(p, 14);
    l->addWidget(texto(tx("instalador.vamos_instalar_tavix"), "tituloTela"));
    l->addWidget(texto(tx("instalador.poucos_passos_tavix_fica"),
                       "subtitulo"));
    QVBoxLayout* c = nullptr;
    l->addWidget(cartao(&c));
    c->addWidget(texto(tx("instalador.sistema", {{"nome", detail::nome_do_sistema(fontes_.os_release).toStdString()}}), "rotulo"));
    if (const auto anterior = instalacao_anterior(conf_dir_)) {
        c->addWidget(texto(tx("instalador.ja_existe_tavix_escolha", {{"pasta", qcaminho(*anterior).toStdString()}}),
                           "apoio"));
    }
    l->addStretch(1);
    return p;
}

QWidget* AssistenteInstalacao::pagina_pasta() {
    auto* p = new QWidget;
    auto* l = coluna(p, 12);
    l->addWidget(texto(tx("instalador.onde_instalar"), "tituloTela"));
    l->addWidget(texto(tx("instalador.jogos_ficam_dentro_desta"),
                       "subtitulo"));
    lista_ = new QVBoxLayout;
    lista_->setSpacing(8);
    l->addLayout(lista_);
    grupo_ = new QButtonGroup(this);
    grupo_->setExclusive(true);
    // The signal comes for the button that loses the choice as well as for the new one, so
    // conferir_aviso ignores the arguments and asks the group which is checked.
    connect(grupo_, &QButtonGroup::idToggled, this, [this](int, bool) { conferir_aviso(); });
    auto* outra = new QPushButton(tx("instalador.escolher_outra_pasta"));
    outra->setObjectName(QStringLiteral("ghost"));
    connect(outra, &QPushButton::clicked, this, [this] { escolher_outra_pasta(); });
    l->addWidget(outra, 0, Qt::AlignLeft);
    aviso_fs_ = texto({}, "erro");
    aviso_fs_->hide();
    l->addWidget(aviso_fs_);
    l->addStretch(1);
    return p;
}

QWidget* AssistenteInstalacao::pagina_opcoes() {
    auto* p = new QWidget;
    auto* l = coluna(p, 14);
    l->addWidget(texto(tx("instalador.quase_la"), "tituloTela"));
    l->addWidget(texto(tx("instalador.pode_deixar_tudo_marcado"),
                       "subtitulo"));
    steam_ = new QCheckBox(tx("instalador.adicionar_tavix_steam_abrir"));
    dependencias_ = new QCheckBox(tx("instalador.instalar_retroarch_protonup_qt"));
    for (QCheckBox* c : {steam_, dependencias_}) {
        c->setMinimumHeight(40);
        c->setChecked(true);
        l->addWidget(c);
    }
    // This only adds a note: the box stays ticked, and the script gets the choice as it stands.
    if (!proc::procurar_no_path("steamos-add-to-steam")) {
        l->addWidget(texto(tx("instalador.fora_steamos_steam_nao"),
                           "apoio"));
    }
    l->addStretch(1);
    return p;
}

QWidget* AssistenteInstalacao::pagina_instalando() {
    auto* p = new QWidget;
    auto* l = coluna(p, 12);
    titulo_instalando_ = texto(tx("instalador.instalando"), "tituloTela");
    l->addWidget(titulo_instalando_);
    status_ = texto(tx("instalador.preparando"), "subtitulo");
    l->addWidget(status_);
    barra_ = new QProgressBar;
    barra_->setRange(0, BARRA_MAX);
    barra_->setValue(0);
    barra_->setTextVisible(false);
    barra_->setFixedHeight(6);
    l->addWidget(barra_);
    detalhes_ = new QPushButton(tx("instalador.mostrar_detalhes"));
    detalhes_->setObjectName(QStringLiteral("ghost"));
    l->addWidget(detalhes_, 0, Qt::AlignLeft);
    log_view_ = new QPlainTextEdit;
    log_view_->setReadOnly(true);
    // Bounds the view by the same constant as `log_`, so a talkative script doesn't make it grow
    // without end.
    log_view_->setMaximumBlockCount(LINHAS_LOG);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    log_view_->setFont(mono);
    log_view_->setStyleSheet(QStringLiteral("font-family: \"%1\", monospace; font-size: 12px;").arg(mono.family()));
    log_view_->hide();
    l->addWidget(log_view_, 1);
    connect(detalhes_, &QPushButton::clicked, this, [this] {
        log_view_->setVisible(!log_view_->isVisible());
        detalhes_->setText(log_view_->isVisible() ? tx("instalador.esconder_detalhes")
                                                  : tx("instalador.mostrar_detalhes"));
    });
    return p;
}

QWidget* AssistenteInstalacao::pagina_pronto() {
    auto* p = new QWidget;
    auto* l = coluna(p, 14);
    l->setContentsMargins(0, 0, 14, 0);  // room for the scroll bar beside the text
    l->addWidget(texto(tx("instalador.tudo_pronto"), "tituloTela"));
    // The texts created empty on this page are filled in by preparar_pronto, when the folder and
    // the result of the run are known.
    texto_pronto_ = texto({}, "subtitulo");
    l->addWidget(texto_pronto_);
    QVBoxLayout* c = nullptr;
    cartao_config_ = cartao(&c);
    c->setSpacing(8);
    c->addWidget(texto(tx("instalador.falta_arquivo_configuracao"), "rotulo"));
    texto_config_ = texto({}, "apoio");
    c->addWidget(texto_config_);
    auto* escolher = new QPushButton(tx("instalador.escolher_arquivo"));
    connect(escolher, &QPushButton::clicked, this, [this] { escolher_configuracao(); });
    c->addWidget(escolher, 0, Qt::AlignLeft);
    l->addWidget(cartao_config_);
    dicas_ = texto({}, "apoio");
    l->addWidget(dicas_);
    avisos_ = texto({}, "alerta");
    avisos_->hide();
    l->addWidget(avisos_);
    l->addStretch(1);
    // However many warnings the script printed, the page scrolls rather than cutting them.
    rolagem_pronto_ = rolagem(p);
    return rolagem_pronto_;
}

int AssistenteInstalacao::pagina() const { return pilha_->currentIndex(); }

// Stays true after the process has exited until its remaining output is handled, because only
// concluir sets `concluida_`.
bool AssistenteInstalacao::rodando() const { return processo_ != nullptr && !concluida_; }

// Changes the page together with what depends on it: step labels, button text, button states and
// focus. An index out of range is moved to the nearest page.
void AssistenteInstalacao::ir_para(int i) {
    i = std::clamp(i, 0, static_cast<int>(ETAPAS.size()) - 1);
    pilha_->setCurrentIndex(i);
    for (std::size_t k = 0; k < etapas_.size(); ++k) {
        const bool atual = static_cast<int>(k) == i;
        etapas_[k]->setObjectName(atual ? QStringLiteral("rotulo") : QStringLiteral("apoio"));
        etapas_[k]->setStyleSheet(atual ? QStringLiteral("font-weight: 700;") : QString());
        restilizar(etapas_[k]);
    }
    static const std::array<const char*, 5> rotulos = {"instalador.comecar", "instalador.continuar", "instalador.instalar",
                                                       "instalador.instalando", "instalador.abrir_tavix"};
    primario_->setText(tx(rotulos[static_cast<std::size_t>(i)]));
    // Off during the run; mostrar_falha turns it on again for a retry.
    primario_->setEnabled(i != INSTALANDO);
    voltar_->setVisible(i == PASTA || i == OPCOES);
    // Read again on every visit, so a disk plugged in meanwhile appears and the free space is
    // current.
    if (i == PASTA) carregar_opcoes();
    primario_->setFocus(Qt::OtherFocusReason);
}

void AssistenteInstalacao::voltar() { ir_para(std::max(0, pagina() - 1)); }

void AssistenteInstalacao::avancar() {
    switch (pagina()) {
        case PASTA: {
            const int id = grupo_->checkedId();
            // Without a valid choice the page stays as it is.
            if (id < 0 || id >= static_cast<int>(opcoes_.size())) return;
            // The home folder and an earlier installation get into the list without passing
            // escolher_outra_pasta, so the name is checked here as well.
            if (const auto recusa = recusa_da_pasta(opcoes_[static_cast<std::size_t>(id)].caminho)) {
                aviso_fs_->setText(*recusa);
                aviso_fs_->show();
                return;
            }
            pasta_ = opcoes_[static_cast<std::size_t>(id)].caminho;
            ir_para(OPCOES);
            return;
        }
        case OPCOES:
            ir_para(INSTALANDO);
            iniciar_script();
            return;
        case INSTALANDO:
            // After a failure the same button means a retry.
            if (falhou_) tentar_de_novo();
            return;
        case PRONTO:
            abrir_programa();
            return;
        default:
            ir_para(pagina() + 1);
    }
}

// ---- Folder page ----

void AssistenteInstalacao::carregar_opcoes() {
    for (QAbstractButton* b : grupo_->buttons()) {
        grupo_->removeButton(b);
        lista_->removeWidget(b);
        // Deleted at once, so old and new rows are never on the page together.
        delete b;
    }
    // The button ids are indexes into this list, and avancar and conferir_aviso find the folder
    // through them, so list and buttons must be rebuilt together.
    opcoes_ = opcoes_de_pasta(home_, *fontes_.usuario, fontes_.media, fontes_.mounts);
    auto entre = [this](const fs::path& p) {
        // Compared in normal form, so "/a/TAVIX/" and "/a/TAVIX" don't become two entries.
        return std::any_of(opcoes_.begin(), opcoes_.end(),
                           [&](const OpcaoPasta& o) { return normal(o.caminho) == normal(p); });
    };
    const auto anterior = instalacao_anterior(conf_dir_);
    if (anterior && !entre(*anterior))
        opcoes_.insert(opcoes_.begin(), opcao_para(*anterior, tx("instalador.instalacao_atual"), fontes_.mounts));
    if (escolhida_ && !entre(*escolhida_))
        opcoes_.push_back(opcao_para(*escolhida_, tx("instalador.outra_pasta"), fontes_.mounts));

    // A folder picked by hand goes before the earlier installation. With neither of them the first
    // entry is checked.
    const std::optional<fs::path> alvo = escolhida_ ? escolhida_ : anterior;
    int marcado = 0;
    for (std::size_t i = 0; i < opcoes_.size(); ++i) {
        const OpcaoPasta& o = opcoes_[i];
        auto* b = new QRadioButton(QStringLiteral("%1\n%2   ·   %3").arg(o.rotulo, qcaminho(o.caminho),
                                                                       texto_livre(o.livre_gb)));
        b->setMinimumHeight(52);
        grupo_->addButton(b, static_cast<int>(i));
        lista_->addWidget(b);
        b->show();  // added to a page that may already be on screen
        if (alvo && normal(o.caminho) == normal(*alvo)) marcado = static_cast<int>(i);
    }
    if (QAbstractButton* b = grupo_->button(marcado)) b->setChecked(true);
    conferir_aviso();
}

// Only warns about the file system; the folder can still be used, as avancar refuses nothing but
// the name.
void AssistenteInstalacao::conferir_aviso() {
    const int id = grupo_->checkedId();
    if (id >= 0 && id < static_cast<int>(opcoes_.size()) && opcoes_[static_cast<std::size_t>(id)].fs_ruim()) {
        aviso_fs_->setText(tx("instalador.esta_pasta_esta_jogos",
                               {{"fs", opcoes_[static_cast<std::size_t>(id)].fs.toStdString()}}));
        aviso_fs_->show();
    } else {
        aviso_fs_->hide();
    }
}

void AssistenteInstalacao::escolher_outra_pasta() {
    const QString escolha = fontes_.escolher_pasta(this, tx("instalador.pasta_tavix"), qcaminho(home_));
    // An empty answer means the picker was cancelled.
    if (escolha.isEmpty()) return;
    const fs::path final = pasta_final(fcaminho(escolha));
    // Tested before `escolhida_` changes, so a refused folder leaves the previous choice in place.
    if (const auto recusa = recusa_da_pasta(final)) {
        aviso_fs_->setText(*recusa);
        aviso_fs_->show();
        return;
    }
    escolhida_ = final;
    carregar_opcoes();
}

// ---- The run ----

void AssistenteInstalacao::definir_status(const QString& t, const char* objeto) {
    status_->setText(t);
    // `objeto` is the object name that selects the look in the stylesheet, so the re-polish is
    // needed only when it differs.
    if (status_->objectName() != QLatin1String(objeto)) {
        status_->setObjectName(QString::fromLatin1(objeto));
        restilizar(status_);
    }
}

void AssistenteInstalacao::iniciar_script() {
    // Keeps a second run from starting beside the first, and a run from starting without an
    // accepted folder.
    if (rodando() || !pasta_ || recusa_da_pasta(*pasta_)) return;
    // tratar_linha and concluir build on these fields, so leftovers of a failed run would show up
    // as warnings or reasons of the new one.
    falhou_ = false;
    sucesso_ = false;
    steam_adicionado_ = false;
    pendente_.clear();
    ultima_do_script_.clear();
    avisos_do_script_.clear();
    log_.clear();
    log_view_->clear();
    barra_->setValue(0);
    titulo_instalando_->setText(tx("instalador.instalando"));
    definir_status(tx("instalador.preparando"), "subtitulo");

    const QStringList args =
        argumentos_instalar(instalar_sh_, *pasta_, appimage_, dependencias_->isChecked(), steam_->isChecked());
    // The joined text is only for the log; the process receives the arguments as a list.
    anexar_log({QStringLiteral("$ bash ") + args.join(u' ')});

    if (processo_) {
        // The old process must not reach the window any more. The handlers below also compare
        // their process with `processo_` for the same reason.
        processo_->disconnect(this);
        processo_->deleteLater();
    }
    terminada_ = false;
    concluida_ = false;
    agendada_ = false;
    auto* p = new QProcess(this);
    processo_ = p;
    QProcessEnvironment env;
    for (const auto& [k, v] : ambiente_limpo(ambiente_atual()))
        env.insert(QString::fromLocal8Bit(k.c_str()), QString::fromLocal8Bit(v.c_str()));
    env.insert(QStringLiteral("TAVIX_NO_TERMINAL"), QStringLiteral("1"));
    p->setProcessEnvironment(env);
    // Nobody can answer a question here, so a script that reads input gets an end of file instead
    // of waiting for ever.
    p->setStandardInputFile(QProcess::nullDevice());
    // Errors and normal output arrive on one channel, so ler_saida has a single stream to read.
    p->setProcessChannelMode(QProcess::MergedChannels);
    connect(p, &QProcess::readyReadStandardOutput, this, [this, p] {
        if (p == processo_) ler_saida();
    });
    // A run ends once: the first of "finished" and an error after the child is gone ends it.
    connect(p, &QProcess::finished, this, [this, p](int codigo, QProcess::ExitStatus estado) {
        // A crash has no meaningful exit code; -1 sends concluir down the failure path.
        if (p == processo_) terminar(estado == QProcess::CrashExit ? -1 : codigo);
    });
    connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError) {
        // When bash can't be started, QProcess doesn't emit `finished`, and this is the only
        // signal that ends the run.
        if (p == processo_ && p->state() == QProcess::NotRunning) terminar(-1);
    });
    p->start(QStringLiteral("bash"), args);
}

// Handles one portion per call, whether it comes from new output, its own timer or terminar.
// concluir is reached only when the process has ended and nothing is left to read.
void AssistenteInstalacao::ler_saida() {
    if (!processo_ || concluida_) return;
    const QByteArray dados = processo_->read(LEITURA_POR_VEZ);
    if (!dados.isEmpty()) {
        QStringList linhas = detail::cortar_linhas(pendente_, dados);
        for (QString& l : linhas) {
            l = limpar_linha(l);
            tratar_linha(l);
        }
        anexar_log(linhas);
    }
    if (processo_->bytesAvailable() > 0) {
        // The rest on the next turn of the event loop.
        if (!agendada_) {
            // Keeps a single follow-up in the queue, however many output signals arrive before it
            // runs.
            agendada_ = true;
            QTimer::singleShot(0, this, [this, p = processo_] {
                agendada_ = false;
                if (p == processo_) ler_saida();
            });
        }
        return;
    }
    if (terminada_) concluir();
}

// Picks out of one cleaned line what the window needs. The last non-empty line is remembered
// because concluir shows it as the reason if the script fails.
void AssistenteInstalacao::tratar_linha(const QString& limpa) {
    const QString t = limpa.trimmed();
    if (!t.isEmpty()) ultima_do_script_ = t;
    // What did not work is said on "--" lines; the done page lists them. Kept within the
    // log's own bound.
    if (t.startsWith(QStringLiteral("--")) && avisos_do_script_.size() < LINHAS_LOG) {
        const QString aviso = t.mid(2).trimmed();
        if (!aviso.isEmpty()) avisos_do_script_ << fala_na_lingua(aviso);
    }
    if (limpa.contains(QLatin1String(MARCA_STEAM))) steam_adicionado_ = true;
    if (const auto chave = passo_de_linha_limpa(limpa)) {
        barra_->setValue(static_cast<int>(fracao_do_passo(*chave) * BARRA_MAX));
        status_->setText(titulo_na_lingua(sem_iguais(limpa), *chave));
    } else if (linha_de_status(t)) {
        status_->setText(linha_na_lingua(t));
    }
}

// `log_` is what salvar_log writes to the file and the view is what the user reads; both keep the
// newest lines only.
void AssistenteInstalacao::anexar_log(const QStringList& linhas) {
    if (linhas.isEmpty()) return;
    for (const QString& l : linhas) log_.push_back(l);
    while (log_.size() > static_cast<std::size_t>(LINHAS_LOG)) log_.pop_front();
    // Only the lines the view keeps are handed to it.
    const qsizetype de = std::max<qsizetype>(0, linhas.size() - LINHAS_LOG);
    log_view_->appendPlainText(linhas.mid(de).join(u'\n'));
}

// Only stores the code at first, because the process buffer can still hold output, and its last
// lines may carry the reason for a failure.
void AssistenteInstalacao::terminar(int codigo) {
    if (terminada_) return;
    terminada_ = true;
    codigo_fim_ = codigo;
    ler_saida();  // concludes once the output is all read
}

void AssistenteInstalacao::concluir() {
    if (concluida_) return;
    concluida_ = true;
    const int codigo = codigo_fim_;
    // Output that doesn't end in a line break leaves its last line here. It is handled before the
    // result is shown, since it may be the reason or a warning.
    if (!pendente_.isEmpty()) {
        const QString l = limpar_linha(QString::fromUtf8(pendente_));
        pendente_.clear();
        tratar_linha(l);
        anexar_log({l});
    }
    // Saved before the branch, so a failed run leaves its log as well.
    salvar_log();
    if (codigo == 0) {
        barra_->setValue(BARRA_MAX);
        sucesso_ = true;
        // Reads the warnings and the Steam flag, so it must follow the last tratar_linha.
        preparar_pronto();
        ir_para(PRONTO);
        emit execucao_terminou(true, {});
        return;
    }
    // A script that failed without printing anything is reported by its exit code.
    const QString motivo =
        ultima_do_script_.isEmpty() ? tx("instalador.codigo", {{"codigo", codigo}}) : linha_na_lingua(ultima_do_script_);
    mostrar_falha(motivo);
    emit execucao_terminou(false, motivo);
}

// A log that can't be written changes nothing in the result shown; the errors are dropped on
// purpose of the calls that follow.
void AssistenteInstalacao::salvar_log() const {
    if (!pasta_) return;
    std::error_code ec;
    fs::create_directories(*pasta_ / "data", ec);
    // QSaveFile replaces the target only on commit, so a failed write leaves an earlier log whole.
    QSaveFile f(qcaminho(*pasta_ / "data" / ARQUIVO_LOG));
    if (!f.open(QIODevice::WriteOnly)) return;
    QByteArray dados;
    for (const QString& l : log_) {
        dados += l.toUtf8();
        dados += '\n';
    }
    f.write(dados);
    f.commit();
}

// Turns the page of the run into its retry state. `falhou_` is what makes avancar call
// tentar_de_novo, and the log opens so the output can be read.
void AssistenteInstalacao::mostrar_falha(const QString& motivo) {
    falhou_ = true;
    titulo_instalando_->setText(tx("instalador.instalacao_nao_terminou"));
    definir_status(motivo, "erro");
    log_view_->show();
    detalhes_->setText(tx("instalador.esconder_detalhes"));
    primario_->setText(tx("catalogo.tentar_novo"));
    primario_->setEnabled(true);
    primario_->setFocus(Qt::OtherFocusReason);
}

// Leads back to the options and not straight into a new run, so the boxes can be changed. `pasta_`
// is kept.
void AssistenteInstalacao::tentar_de_novo() {
    falhou_ = false;
    definir_status(status_->text(), "subtitulo");
    titulo_instalando_->setText(tx("instalador.instalando"));
    log_.clear();
    log_view_->clear();
    barra_->setValue(0);
    ir_para(OPCOES);
}

// ---- Done page ----

void AssistenteInstalacao::preparar_pronto() {
    const fs::path pasta = pasta_.value_or(fs::path());
    texto_pronto_->setText(tx("instalador.tavix_esta_ele_ja", {{"pasta", qcaminho(pasta).toStdString()}}));
    texto_config_->setText(tx("instalador.quem_passou_tavix_voce", {{"pasta", qcaminho(pasta / "data").toStdString()}}));
    // The card asks for the file only when the data folder has none; an earlier installation may
    // have left one there.
    cartao_config_->setVisible(!existe(pasta / "data" / paths::BOOTSTRAP_NAME));
    mostrar_dicas();
    mostrar_avisos();
}

void AssistenteInstalacao::mostrar_dicas() {
    QStringList dicas;
    if (steam_->isChecked()) {
        // What counts is the marker the script printed, not the ticked box alone.
        dicas << (steam_adicionado_
                      ? tx("instalador.steam_biblioteca_nao_steam")
                      : tx("instalador.modo_jogo_steam_jogos"));
    }
    dicas << tx("instalador.para_atualizar", {{"pagina", PAGINA_DOWNLOAD_LINUX}});
    dicas_->setText(dicas.join(u'\n'));
}

void AssistenteInstalacao::mostrar_avisos() {
    QStringList linhas;
    for (const QString& a : avisos_do_script_) linhas << QStringLiteral("•  ") + a;
    if (!linhas.isEmpty()) linhas.prepend(tx("instalador.instalador_avisou"));
    avisos_->setText(linhas.join(u'\n'));
    avisos_->setVisible(!linhas.isEmpty());
}

void AssistenteInstalacao::escolher_configuracao() {
    const QString origem = fontes_.escolher_arquivo(this, QString::fromLatin1(paths::BOOTSTRAP_NAME), qcaminho(home_),
                                                    tx("instalador.configuracao_tavix_json"));
    if (origem.isEmpty() || !pasta_) return;
    try {
        QFile f(origem);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
        // Read completely before anything is written, so a read error leaves an existing file as
        // it was.
        const QByteArray dados = f.readAll();
        // readAll has no error result of its own and may return just a part, so the file is asked
        // separately.
        if (f.error() != QFileDevice::NoError) throw std::runtime_error(f.errorString().toStdString());
        const fs::path data = *pasta_ / "data";
        std::error_code ec;
        fs::create_directories(data, ec);
        if (ec) throw std::system_error(ec);
        gravar_privado(data / paths::BOOTSTRAP_NAME, dados);
    } catch (const std::system_error& e) {
        // A cause the system names often (read-only, full) in the player's language.
        dicas_->setText(tx("instalador.nao_copiou", {{"erro", paths::causa(e.code()).na_lingua}}));
        return;
    } catch (const std::exception& e) {
        dicas_->setText(tx("instalador.nao_copiou", {{"erro", para_o_jogador(e)}}));
        return;
    }
    cartao_config_->hide();
    // Writes the hints again, because an earlier failed attempt may have left its error in
    // `dicas_`.
    mostrar_dicas();
}

void AssistenteInstalacao::abrir_programa() {
    if (!pasta_) return;
    proc::OpcoesProcesso op;
    op.argv = {comando_abrir(*pasta_).string()};
    // The same cleaned environment as for the script, with the folder just installed added to it.
    paths::Ambiente env = ambiente_limpo(ambiente_atual());
    env["TAVIX_RAIZ"] = pasta_->string();
    op.ambiente = std::move(env);
    op.pasta = *pasta_;
    // With its own session and no shared input or output, the program doesn't depend on the
    // wizard, which quits shortly after.
    op.entrada = proc::Entrada::Nula;
    op.saida = proc::Saida::Descartar;
    op.nova_sessao = true;
    try {
        proc::iniciar_desacoplado(op);
    } catch (const std::exception& e) {
        dicas_->setText(tx("instalador.nao_abriu", {{"erro", para_o_jogador(e)}}));
        return;
    }
    // Prevents a second click from starting another copy during the wait before the wizard quits.
    primario_->setEnabled(false);
    emit programa_iniciado();
    QTimer::singleShot(ESPERA_SAIR_MS, qApp, [] { QCoreApplication::quit(); });
}

void AssistenteInstalacao::closeEvent(QCloseEvent* e) {
    // Closing is refused during a run, because the destructor would kill the script halfway
    // through.
    if (rodando()) {
        e->ignore();
        status_->setText(tx("instalador.espere_terminar_falta_pouco"));
        return;
    }
    QWidget::closeEvent(e);
}

// ---- The program ----

int main(int argc, char** argv) {
    const char* sh = std::getenv("TAVIX_INSTALAR_SH");
    std::error_code ec;
    // Checked before any window exists, so a wrong start ends with a message on the terminal and
    // exit code 2.
    if (!sh || !*sh || !fs::is_regular_file(sh, ec)) {
        std::cerr << "TAVIX: falta o instalar.sh (TAVIX_INSTALAR_SH)" << std::endl;
        return 2;
    }
    const char* ai = std::getenv("TAVIX_APPIMAGE");
    const QString appimage = ai ? QFile::decodeName(ai) : QString();
    if (paths::ASSETS_DIR.empty()) paths::ASSETS_DIR = detail::assets_do_programa();

    // An application object that already exists is used as it is; this pointer owns only one
    // created here.
    std::unique_ptr<QApplication> propria;
    if (!QCoreApplication::instance()) propria = std::make_unique<QApplication>(argc, argv);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // The cast fails when the existing application object is one without widgets.
    if (!app) {
        std::cerr << "TAVIX: o instalador precisa de uma janela" << std::endl;
        return 1;
    }
    QCoreApplication::setApplicationName(QStringLiteral("TAVIX"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tavix"));
    // Nothing is stored yet: the wizard speaks the system's language, and so do Qt's own
    // folder and file pickers and buttons. The installed program stores the same language
    // as its first setting at its first start.
    i18n::set_language(i18n::lingua_do_sistema());
    traducao_qt::instalar(i18n::get_language());
    theme::aplicar(*app);
    int codigo = 1;
    {
        // Created after the application object and destroyed at the end of this block, since
        // widgets must not outlive it.
        AssistenteInstalacao janela(appimage, fs::path(sh), paths::ASSETS_DIR);
        janela.show();
        const int r = QApplication::exec();
        // A non-zero result of the event loop takes precedence; otherwise the window supplies the
        // exit code.
        codigo = r != 0 ? r : janela.codigo_saida();
    }
    return codigo;
}

}  // namespace tavix::ui::instalador_linux
