/*
 * Fills the settings tab from the stored values first and connects the widgets afterwards, so that
 * only later changes are written back. A sound change travels as a one-key object through a single
 * method, which stores it and then refreshes which controls are enabled; the away delay goes
 * straight to the settings store. When a write throws, the error is logged and passed on as a
 * notice, while the widget keeps the value the user chose. The away delay is selected again on
 * each "mostrar", with the combo's signals blocked.
 */
#include "ui_qt/tela_online_ajustes.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <exception>
#include <string>

#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/sons.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/widgets.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace tavix::ui {

namespace {

// A switch starts off only when its key holds the boolean false. A missing key or a value of
// another type, such as the number 0, counts as on.
bool booleano(const nlohmann::ordered_json& prefs, const char* chave) {
    const auto it = prefs.find(chave);
    return it == prefs.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

PainelAjustes::PainelAjustes(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelAjustes"));
    auto* raiz = new QVBoxLayout(this);
    raiz->setContentsMargins(0, 0, 0, 0);
    auto* conteudo = new QWidget;
    auto* col = new QVBoxLayout(conteudo);
    col->setContentsMargins(0, 0, 8, 0);
    col->setSpacing(10);
    raiz->addWidget(rolagem(conteudo), 1);

    const nlohmann::ordered_json prefs = sons::preferencias();

    col->addWidget(secao(tx("online.sons_de_aviso")));
    col->addWidget(apoio(tx("online.sons_explicacao")));
    sons_ligados = new Interruptor(tx("online.sons_do_jogar_online"), booleano(prefs, sons::LIGADO));
    col->addWidget(sons_ligados, 0, Qt::AlignLeft);

    auto* linha_volume = new QHBoxLayout;
    linha_volume->setSpacing(12);
    linha_volume->addWidget(rotulo(tx("online.volume")));
    volume = new QSlider(Qt::Horizontal);
    volume->setRange(0, 100);
    volume->setSingleStep(5);
    volume->setPageStep(10);
    volume->setFixedWidth(260);
    volume->setAccessibleName(tx("online.volume_dos_avisos"));
    const int v = prefs.value(sons::VOLUME, sons::VOLUME_PADRAO);
    volume->setValue(v);
    linha_volume->addWidget(volume);
    // The label reads the slider, not `v`: setValue clamps to the range, so a stored 130 shows as
    // "100%".
    rotulo_volume = rotulo(QString::number(volume->value()) + QStringLiteral("%"));
    // Room for "100%", so the row does not move while the slider does.
    rotulo_volume->setMinimumWidth(rotulo_volume->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    linha_volume->addWidget(rotulo_volume);
    botao_testar = botao(tx("online.testar"), opcoes_de_botao([] { sons::tocar("chat", true); }));
    linha_volume->addWidget(botao_testar);
    linha_volume->addStretch(1);
    col->addLayout(linha_volume);

    som_sala = new Interruptor(tx("online.som_sala"), booleano(prefs, sons::SALA));
    som_chat = new Interruptor(tx("online.som_chat"), booleano(prefs, sons::CHAT));
    som_convites = new Interruptor(tx("online.som_convites"), booleano(prefs, sons::CONVITES));
    for (Interruptor* i : {som_sala, som_chat, som_convites}) col->addWidget(i, 0, Qt::AlignLeft);

    col->addWidget(secao(tx("online.ausencia_afk")));
    col->addWidget(apoio(tx("online.afk_explicacao")));
    auto* linha_afk = new QHBoxLayout;
    linha_afk->setSpacing(12);
    linha_afk->addWidget(rotulo(tx("online.marcar_afk_depois_de")));
    escolha_afk = new QComboBox;
    escolha_afk->setFixedWidth(200);
    // The minutes travel as the item's data. `selecionar_afk` searches by them and the change
    // handler stores them, so neither depends on an item's position.
    for (const MinutosAfk& m : MINUTOS_AFK) escolha_afk->addItem(tx(m.rotulo, {{"n", m.minutos}}), m.minutos);
    linha_afk->addWidget(escolha_afk);
    linha_afk->addStretch(1);
    col->addLayout(linha_afk);
    col->addStretch(1);

    habilitar();
    selecionar_afk();

    // Connected last: filling the panel saves nothing.
    auto ligar = [this](Interruptor* i, const char* chave) {
        // The handler keeps the key's pointer and not a copy of its text, so a key passed here
        // must outlive the panel.
        connect(i, &QAbstractButton::toggled, this, [this, chave](bool on) { salvar({{chave, on}}); });
    };
    ligar(sons_ligados, sons::LIGADO);
    ligar(som_sala, sons::SALA);
    ligar(som_chat, sons::CHAT);
    ligar(som_convites, sons::CONVITES);
    connect(volume, &QSlider::valueChanged, this, [this](int valor) {
        rotulo_volume->setText(QString::number(valor) + QStringLiteral("%"));
        // A drag from 40 to 70 only rewrites the label at each step, and the release handler
        // stores 70 once. An arrow key from 40 to 45 finds the slider up and stores here.
        if (!volume->isSliderDown()) salvar({{sons::VOLUME, valor}});
    });
    connect(volume, &QSlider::sliderReleased, this, [this] { salvar({{sons::VOLUME, volume->value()}}); });
    connect(escolha_afk, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Index -1 means no selection. Its data would read as 0, and the delay would be stored as
        // off.
        if (i < 0) return;
        const int minutos = escolha_afk->itemData(i).toInt();
        // The exception is caught inside the slot, since Qt does not carry exceptions through
        // signal delivery.
        try {
            db::set_setting(ControleOnline::CHAVE_AFK, minutos);
        } catch (const std::exception& e) {
            online::log(std::string("ajustes: não consegui salvar o tempo de AFK: ") + e.what());
            emit controle_->notificar(QStringLiteral("erro"), tx("online.nao_salvou_ajuste", {{"erro", para_o_jogador(e)}}));
        }
    });
}

void PainelAjustes::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("mostrar")) selecionar_afk();
}

void PainelAjustes::salvar(const nlohmann::json& mudanca) {
    try {
        sons::salvar_preferencias(mudanca);
    } catch (const std::exception& e) {
        online::log(std::string("ajustes: não consegui salvar os sons: ") + e.what());
        emit controle_->notificar(QStringLiteral("erro"), tx("online.nao_salvou_ajuste", {{"erro", para_o_jogador(e)}}));
    }
    // Runs after a failed write too: the controls follow the switch on screen, not the store.
    habilitar();
}

// The main switch is not in the list, or nothing could turn the sounds back on. The test button is
// not either, so it stays usable with the sounds off.
void PainelAjustes::habilitar() {
    const bool on = sons_ligados->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(volume), static_cast<QWidget*>(som_sala), static_cast<QWidget*>(som_chat),
                       static_cast<QWidget*>(som_convites)})
        w->setEnabled(on);
}

void PainelAjustes::selecionar_afk() {
    const int minutos = controle_->minutos_afk();
    // Without the blocker, selecting the stored delay would fire the change handler and write the
    // setting again.
    const QSignalBlocker bloqueio(escolha_afk);
    int i = escolha_afk->findData(minutos);
    // A stored delay of 7 is not offered, so it is appended as a seventh item, at index 6. It
    // stays in the combo, and the next call finds it by its data.
    if (i < 0) {
        escolha_afk->addItem(tx("online.n_minutos", {{"n", minutos}}), minutos);
        i = escolha_afk->count() - 1;
    }
    escolha_afk->setCurrentIndex(i);
}

}  // namespace tavix::ui
