// The button glyph and the row marks, drawn at pixel ratio 1 and 2: at 2 they must keep their
// size and place and show detail that a stretched 1× image cannot have.
#include "ui/Glyphs.h"
#include "ui/TitleList.h"

#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <cmath>

namespace {

// The image on white, one byte of gray a pixel, so that transparent and white count alike.
QImage flattened(QImage image) {
    image.setDevicePixelRatio(1);
    QImage out(image.size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.drawImage(0, 0, image);
    painter.end();
    return out.convertToFormat(QImage::Format_Grayscale8);
}

// The 2 × 2 blocks, on even coordinates, holding an edge sharper than one pixel of the image at
// half the size: within the block a step of more than half the image's range of grays.
// Stretching a 1× image, smoothly or not, never makes one.
int fineEdges(const QImage& image) {
    const QImage gray = flattened(image);
    int darkest = 255, lightest = 0;
    for (int y = 0; y < gray.height(); ++y)
        for (int x = 0; x < gray.width(); ++x) {
            darkest = std::min<int>(darkest, gray.constScanLine(y)[x]);
            lightest = std::max<int>(lightest, gray.constScanLine(y)[x]);
        }
    const int step = (lightest - darkest) * 6 / 10;
    int count = 0;
    for (int y = 0; y + 1 < gray.height(); y += 2)
        for (int x = 0; x + 1 < gray.width(); x += 2) {
            const uchar* top = gray.constScanLine(y) + x;
            const uchar* bottom = gray.constScanLine(y + 1) + x;
            const auto [low, high] = std::minmax({top[0], top[1], bottom[0], bottom[1]});
            if (high - low > step) ++count;
        }
    return count;
}

// Where the ink is: the pixels darker than the given gray.
QRect inkBounds(const QImage& image, int below = 128) {
    const QImage gray = flattened(image);
    QRect bounds;
    for (int y = 0; y < gray.height(); ++y)
        for (int x = 0; x < gray.width(); ++x)
            if (gray.constScanLine(y)[x] < below) bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// The 1× image stretched to twice its size, as a scaled screen showed a fixed pixmap.
QImage stretched(QImage image) {
    image.setDevicePixelRatio(1);
    return image.scaled(image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The 2× image keeps the 1× one's ink within a pixel on each side, has detail a stretched 1×
// image lacks, and the measure tells the two apart.
void compareScales(const QImage& one, const QImage& two, int ink) {
    QCOMPARE(two.size(), one.size() * 2);
    const QRect inkOne = inkBounds(one, ink), inkTwo = inkBounds(two, ink);
    QVERIFY(!inkOne.isEmpty());
    const QRect halved(inkTwo.topLeft() / 2, inkTwo.size() / 2);
    for (int d : {halved.left() - inkOne.left(), halved.top() - inkOne.top(),
                  halved.right() - inkOne.right(), halved.bottom() - inkOne.bottom()})
        QVERIFY2(std::abs(d) <= 1, qPrintable(QStringLiteral("ink at 1x: %1,%2 %3x%4; at 2x: "
                                                             "%5,%6 %7x%8")
                                                  .arg(inkOne.x())
                                                  .arg(inkOne.y())
                                                  .arg(inkOne.width())
                                                  .arg(inkOne.height())
                                                  .arg(inkTwo.x())
                                                  .arg(inkTwo.y())
                                                  .arg(inkTwo.width())
                                                  .arg(inkTwo.height())));
    QCOMPARE(fineEdges(stretched(one)), 0);
    QVERIFY2(fineEdges(two) >= 4, qPrintable(QString::number(fineEdges(two))));
    QVERIFY(flattened(two) != flattened(stretched(one)));
}

// The vertical header of a list of four rows, rendered at a pixel ratio; one section's image.
QImage headerSection(ui::TitleList& list, int row, qreal ratio) {
    QHeaderView* header = list.verticalHeader();
    QImage image(header->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    header->render(&image);
    const QRect section(0, header->sectionViewportPosition(row), header->width(),
                        header->sectionSize(row));
    QImage out = image.copy(QRect(section.topLeft() * ratio, section.size() * ratio));
    out.setDevicePixelRatio(1);
    return out;
}

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

} // namespace

class TestGlyphs : public QObject {
    Q_OBJECT
private slots:
    void saveGlyph_data();
    void saveGlyph();
    void rowMarks_data();
    void rowMarks();
    void marksFollowThePalette_data();
    void marksFollowThePalette();
};

void TestGlyphs::saveGlyph_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("red"); // the arrow's colour, gone when disabled
    QTest::newRow("normal") << int(QIcon::Normal) << true;
    QTest::newRow("focused") << int(QIcon::Active) << true;
    QTest::newRow("disabled") << int(QIcon::Disabled) << false;
}

// As a push button asks for its icon: a 16 px square at the screen's ratio.
void TestGlyphs::saveGlyph() {
    QFETCH(int, mode);
    QFETCH(bool, red);
    const QIcon glyph = ui::saveGlyph();
    QPixmap images[2];
    for (int ratio : {1, 2}) {
        QPixmap& pixmap = images[ratio - 1];
        pixmap = glyph.pixmap(QSize(16, 16), ratio, QIcon::Mode(mode));
        QCOMPARE(pixmap.devicePixelRatio(), qreal(ratio));
        QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(16, 16));
        bool anyRed = false;
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                anyRed = anyRed || (c.alpha() > 200 && c.red() > 180 && c.green() < 60);
            }
        QCOMPARE(anyRed, red);
    }
    // Anything but the white of its paper is the glyph's.
    compareScales(images[0].toImage(), images[1].toImage(), 250);
}

void TestGlyphs::rowMarks_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("playing"); // a row, or -1
    QTest::newRow("current row") << 1 << -1;
    QTest::newRow("playing row") << 1 << 2;
    QTest::newRow("current and playing") << 2 << 2;
}

// Four rows of one title, the whole list.
void fillFourRows(ui::TitleModel& model) {
    db::TitleRows rows;
    for (qint32 id = 1; id <= 4; ++id)
        rows.add(id, "song.mp3", 8, std::nullopt);
    model.resetRows(std::move(rows), true, QStringLiteral("MP3TITLE"));
}

// The marks as the list's header paints them.
void TestGlyphs::rowMarks() {
    QFETCH(int, current);
    QFETCH(int, playing);
    ui::TitleModel model;
    fillFourRows(model);
    ui::TitleList list;
    list.setModel(&model);
    list.resize(200, 120);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    model.setCurrentRow(current);
    list.showPlaying(playing >= 0 ? int(model.idAt(playing)) : -1);
    const int marked = playing >= 0 ? playing : current;
    compareScales(headerSection(list, marked, 1), headerSection(list, marked, 2), 128);
    // An unmarked row stays blank at either ratio.
    const int blank = 3;
    QVERIFY(inkBounds(headerSection(list, blank, 1)).isEmpty());
    QVERIFY(inkBounds(headerSection(list, blank, 2)).isEmpty());
}

void TestGlyphs::marksFollowThePalette_data() {
    QTest::addColumn<QColor>("button");
    QTest::addColumn<QColor>("text");
    QTest::newRow("light") << QColor(0xef, 0xef, 0xef) << QColor(Qt::black);
    QTest::newRow("dark") << QColor(0x35, 0x35, 0x35) << QColor(Qt::white);
}

// Both marks of the current, playing row, on the header's own background: the most common
// colour of its section. The mark's darkest or lightest pixel must stand out from it.
void TestGlyphs::marksFollowThePalette() {
    QFETCH(QColor, button);
    QFETCH(QColor, text);
    ui::TitleModel model;
    fillFourRows(model);
    ui::TitleList list;
    QPalette palette = list.palette();
    for (QPalette::ColorRole role : {QPalette::Button, QPalette::Window, QPalette::Base})
        palette.setColor(role, button);
    for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text})
        palette.setColor(role, text);
    list.setPalette(palette);
    list.setModel(&model);
    list.resize(200, 120);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    model.setCurrentRow(1);
    list.showPlaying(int(model.idAt(1)));
    const QImage section = headerSection(list, 1, 1).convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < section.height(); ++y)
        for (int x = 0; x < section.width(); ++x)
            ++counts[section.pixel(x, y)];
    QRgb background = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(background)) background = it.key();
    double best = 1;
    for (int y = 0; y < section.height(); ++y)
        for (int x = 0; x < section.width(); ++x)
            best = std::max(best, contrast(QColor(section.pixel(x, y)), QColor(background)));
    QVERIFY2(best >= 4.5, qPrintable(QString("%1 on %2").arg(best).arg(QColor(background).name())));
}

QTEST_MAIN(TestGlyphs)
#include "tst_glyphs.moc"
