/*
 * Runs this same test binary again as a child process to isolate a case, and saves or inspects
 * widget images. rodar_filho blocks until the child ends or its time runs out.
 */
#include "tests/support/qt/apoio_qt.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QProcess>

namespace tavix::teste {

int rodar_filho(const QString& filtro, const QProcessEnvironment& extras, QString* saida) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inserted over the inherited environment, so an extra replaces a variable of the same name.
    for (const QString& k : extras.keys()) env.insert(k, extras.value(k));
    p.setProcessEnvironment(env);
    p.setProgram(QCoreApplication::applicationFilePath());
    p.setArguments({QStringLiteral("--gtest_filter=") + filtro,
                    QStringLiteral("--gtest_also_run_disabled_tests")});
    p.start();
    // Also false when the child never started. After a timeout, the second wait reaps the killed
    // child before p is destroyed.
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    // All of standard output comes first, then standard error, so the order between the two
    // streams is lost.
    const QString texto = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    if (saida) *saida = texto;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString pasta_capturas() {
    const QString pasta = QStringLiteral(TAVIX_SHOTS_DIR);
    QDir().mkpath(pasta);
    return pasta;
}

QString salvar_captura(QWidget* w, const QString& nome) {
    const QString caminho = pasta_capturas() + u'/' + nome + QStringLiteral(".png");
    w->grab().save(caminho, "PNG");
    return caminho;
}

// fromRgba keeps the alpha channel, which the QColor constructor taking a QRgb ignores.
QColor pixel(const QImage& img, int x, int y) { return QColor::fromRgba(img.pixel(x, y)); }

}  // namespace tavix::teste
