// captura_tela <file.png>: saves the whole screen of the X server in DISPLAY as a PNG.
// Exit code 0 when the file was written.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uso: captura_tela <arquivo.png>\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* tela = QGuiApplication::primaryScreen();
    if (!tela) return 1;
    const QPixmap imagem = tela->grabWindow(0);
    return !imagem.isNull() && imagem.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
