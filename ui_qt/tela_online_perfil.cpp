// The profile form shared by the first-access panel and the profile panel.
#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "tavix_core/protocolo_online.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace po = protocolo_online;
using Json = nlohmann::ordered_json;

namespace {
// Kept as a key and looked up at each use, so carregar() can put back the same note the
// constructor showed once the nickname is no longer locked.
constexpr const char* NOTA_LIVRE = "online.nota_apelido";
}

// With avatares_depois the grid starts empty and the caller fills it in portions through
// montar_alguns_avatares(). carregar() and salvar() make whatever is still lacking before they use
// the buttons, so stopping halfway does no harm.
FormPerfil::FormPerfil(ControleOnline* controle, const QString& texto_botao, QWidget* parent, bool avatares_depois)
    : QWidget(parent), controle_(controle) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    v->addWidget(rotulo(tx("online.apelido")));
    campo_apelido = new QLineEdit;
    campo_apelido->setMaxLength(16);
    campo_apelido->setPlaceholderText(tx("online.seu_apelido_ex"));
    campo_apelido->setAccessibleName(tx("online.apelido"));
    v->addWidget(campo_apelido);
    nota = apoio(tx(NOTA_LIVRE));
    nota->setWordWrap(true);
    v->addWidget(nota);

    v->addWidget(rotulo(tx("online.avatar")));
    grade_ = new QGridLayout;
    grade_->setSpacing(6);
    grupo_avatar = new QButtonGroup(this);
    grupo_avatar->setExclusive(true);
    auto* linha_grade = new QHBoxLayout;
    linha_grade->addLayout(grade_);
    linha_grade->addStretch(1);
    v->addLayout(linha_grade);

    v->addWidget(rotulo(tx("online.estado_uf_ajuda")));
    escolha_uf = new QComboBox;
    escolha_uf->setAccessibleName(tx("online.estado_uf"));
    for (const char* uf : UFS) {
        const QString codigo = QString::fromLatin1(uf);
        const QString texto = codigo.isEmpty()  ? tx("online.prefiro_nao_dizer")
                              : codigo == u"EX" ? tx("online.fora_do_brasil")
                                                : codigo;
        // The code travels as item data beside its translated text: carregar() finds the entry by
        // it and salvar() sends it, so wording can change freely.
        escolha_uf->addItem(texto, codigo);
    }
    v->addWidget(escolha_uf);

    OpcoesBotao o;
    o.primario = true;
    o.ao_clicar = [this] { salvar(); };
    botao_salvar = botao(texto_botao, o);
    v->addWidget(linha({botao_salvar, nullptr}));
    if (!avatares_depois) montar_avatares();
}

void FormPerfil::montar_avatares() { montar_alguns_avatares(static_cast<int>(AVATARES.size())); }

// Makes up to quantos more buttons and returns whether some are left. avatares_feitos_ carries the
// position from call to call, and a null grade_ means the grid is finished.
bool FormPerfil::montar_alguns_avatares(int quantos) {
    if (!grade_) return false;
    for (; quantos > 0 && avatares_feitos_ < static_cast<int>(AVATARES.size()); --quantos) {
        const int i = avatares_feitos_++;
        const Par& a = AVATARES[static_cast<std::size_t>(i)];
        auto* b = new QPushButton(QString::fromUtf8(a.texto));
        b->setObjectName(QStringLiteral("avatarOpcao"));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setProperty("avatar", QString::fromLatin1(a.chave));
        b->setAccessibleName(
            tx("online.avatar_nome", {{"nome", tx((std::string("online.avatar_") + a.chave).c_str()).toStdString()}}));
        // The index is the button's id in the group and also its place, six to a row: i = 8 lands
        // in row 1, column 2.
        grupo_avatar->addButton(b, i);
        grade_->addWidget(b, i / 6, i % 6);
        // Laying out the text now (in a hidden form nothing else would until it is shown)
        // does the fallback fonts' walk here rather than at the page's entry.
        b->ensurePolished();
        b->sizeHint();
    }
    if (avatares_feitos_ < static_cast<int>(AVATARES.size())) return true;
    grade_ = nullptr;
    return false;
}

// The buttons must all exist first, since the avatar is matched by walking the group.
void FormPerfil::carregar() {
    montar_avatares();
    const po::Perfil p = controle_ && controle_->eu ? po::ler_perfil(*controle_->eu) : po::Perfil{};
    campo_apelido->setText(de_fora(p.apelido));
    // Locked only when there is a nickname and its change date is still ahead; a player without
    // one can type it whatever the date says.
    const bool travado = !p.apelido.empty() && p.pode_trocar_apelido_em > QDateTime::currentSecsSinceEpoch();
    campo_apelido->setEnabled(!travado);
    if (travado) {
        const QDate dia = QDateTime::fromSecsSinceEpoch(p.pode_trocar_apelido_em).toLocalTime().date();
        nota->setText(tx("online.trocar_apelido_a_partir",
                         {{"data", i18n::data_curta(dia.year(), dia.month(), dia.day())}}));
    } else {
        nota->setText(tx(NOTA_LIVRE));
    }
    const QString chave = QString::fromStdString(p.avatar.empty() ? std::string("controle") : p.avatar);
    // An avatar key that matches no button falls back to the first one.
    QAbstractButton* marcado = grupo_avatar->button(0);
    for (QAbstractButton* b : grupo_avatar->buttons())
        if (b->property("avatar").toString() == chave) marcado = b;
    if (marcado) marcado->setChecked(true);
    const int indice = escolha_uf->findData(QString::fromStdString(p.uf));
    // findData() gives -1 for an unknown code, which becomes the first entry instead of a blank
    // choice.
    escolha_uf->setCurrentIndex(indice < 0 ? 0 : indice);
}

void FormPerfil::salvar() {
    montar_avatares();
    const po::Perfil p = controle_ && controle_->eu ? po::ler_perfil(*controle_->eu) : po::Perfil{};
    QAbstractButton* b = grupo_avatar->checkedButton();
    const std::string chave = b ? b->property("avatar").toString().toStdString() : std::string("controle");
    const std::string uf = escolha_uf->currentData().toString().toStdString();
    const QString texto = campo_apelido->text().trimmed();
    std::optional<std::string> apelido;
    // A nickname is sent only if it was edited. The comparison uses the text as carregar()
    // displayed it, so an untouched field counts as unchanged. With nothing new typed and no
    // nickname on record, the form asks for one and sends nothing.
    if (campo_apelido->isEnabled() && !texto.isEmpty() && texto != de_fora(p.apelido).trimmed()) {
        apelido = texto.toStdString();
    } else if (p.apelido.empty()) {
        nota->setText(tx("online.escolha_apelido"));
        return;
    }
    if (!controle_) return;
    Json m = po::definir_perfil(chave, uf, apelido);
    // The message name goes to enviar() as its own argument, so "t" leaves the body.
    m.erase("t");
    controle_->enviar("definir_perfil", m);
}

}  // namespace tavix::ui
