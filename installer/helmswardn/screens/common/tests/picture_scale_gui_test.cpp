// The screens' pictures and splashes on a screen of scale 2: the picture keeps its size on the
// screen and is drawn from the picture drawn at twice the size, not from the one-size bitmap doubled.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/xrc/xmlres.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "flowui/FlowWindows.h"
#include "flowui/StaticBitmap.h"
#include "flowui/ViewModel.h"
#include "testsupport/gui/gui_harness.h"
#include "wording/LangDB.h"

namespace tessaband::flowui {
namespace {

// Before the test main starts GTK, which reads the scale once.
const bool kScaleTwo = ::setenv("GDK_SCALE", "2", 1) == 0;

struct Picture {
  const wchar_t* name;
  wxSize size;  // on the screen, in the window's units
};

const Picture kPictures[] = {{L"error", {48, 48}},
                             {L"caution", {48, 48}},
                             {L"information", {48, 48}},
                             {L"splash_marvu", {480, 180}},
                             {L"splash_nonbrand", {480, 180}}};

// How many 2x2 blocks of device pixels, from the picture's top-left corner, hold more than one
// colour: none where a one-size picture was doubled, many on the edges of a double drawing.
int mixedBlocks(const wxImage& screen, wxPoint corner, wxSize size) {
  int mixed = 0;
  for (int y = corner.y; y + 1 < corner.y + size.y && y + 1 < screen.GetHeight(); y += 2) {
    for (int x = corner.x; x + 1 < corner.x + size.x && x + 1 < screen.GetWidth(); x += 2) {
      const auto same = [&](int dx, int dy) {
        return screen.GetRed(x, y) == screen.GetRed(x + dx, y + dy) &&
               screen.GetGreen(x, y) == screen.GetGreen(x + dx, y + dy) &&
               screen.GetBlue(x, y) == screen.GetBlue(x + dx, y + dy);
      };
      if (!same(1, 0) || !same(0, 1) || !same(1, 1)) ++mixed;
    }
  }
  return mixed;
}

class PictureScale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaleTwo);
    m_frame = new wxFrame(nullptr, wxID_ANY, "Pictures", wxPoint(10, 10), wxSize(540, 260));
    m_panel = new wxPanel(m_frame);
    m_frame->Show();
    ASSERT_TRUE(test::gui::runUntil([this] { return m_frame->IsShownOnScreen(); }));
    ASSERT_EQ(m_frame->GetDPIScaleFactor(), 2.0);
  }
  void TearDown() override { m_frame->Destroy(); }

  // A picture window under the XRC name "picture", shown as the screens show it: by a picture
  // component whose model names it.
  wxStaticBitmap* showByComponent(const std::wstring& name) {
    auto* picture =
        new wxStaticBitmap(m_panel, wxXmlResource::GetXRCID("picture"), wxBitmapBundle(), wxPoint(10, 10));
    auto model = std::make_shared<StringModel>(L"picture", name, false, 0, nullptr);
    m_component = StaticBitmap::create(L"picture", L"picture", LangDB::create({}, {}), model);
    if (!m_component) return nullptr;
    m_component->initialize(m_panel);
    m_component->refresh(m_panel);
    return picture;
  }

  // The picture stands at its size in the window's units, drawn from its double drawing with the
  // magenta masked: the screen is in device pixels, twice the window's units.
  void expectDrawnSharp(wxStaticBitmap* picture, wxSize size, const std::string& name) {
    EXPECT_EQ(picture->GetSize(), size);
    EXPECT_NE(picture->GetBitmap().GetMask(), nullptr);
    const wxPoint corner = picture->GetScreenPosition() * 2;
    wxImage screen;
    int mixed = 0;
    // Bounded: the picture is drawn once the loop has run its paint.
    test::gui::runUntil([&] {
      screen = test::gui::grabScreen();
      mixed = mixedBlocks(screen, corner, size * 2);
      return mixed > size.x / 2;
    });
    EXPECT_GT(mixed, size.x / 2);
    if (size.x == 48) {
      // The badges' and the triangle's corners are transparent: no magenta shows.
      const wxColour at(screen.GetRed(corner.x, corner.y), screen.GetGreen(corner.x, corner.y),
                        screen.GetBlue(corner.x, corner.y));
      EXPECT_NE(at.GetAsString(wxC2S_HTML_SYNTAX), "#FF00FF");
      test::gui::saveScreenshot(screen.GetSubImage(wxRect(corner - wxPoint(20, 20), wxSize(136, 136))), name);
    }
  }

  wxFrame* m_frame = nullptr;
  wxPanel* m_panel = nullptr;
  std::shared_ptr<Component> m_component;
};

TEST_F(PictureScale, EachPictureIsDrawnFromItsDoubleDrawingAtItsOwnSize) {
  for (const Picture& p : kPictures) {
    SCOPED_TRACE(wxString(p.name).utf8_string());
    wxStaticBitmap* picture = showByComponent(p.name);
    ASSERT_NE(picture, nullptr);
    expectDrawnSharp(picture, p.size, wxString(p.name).utf8_string());
    picture->Destroy();
  }
}

TEST_F(PictureScale, APictureNamedByItsWindowTakesItsDoubleDrawingToo) {
  auto* picture = new wxStaticBitmap(m_panel, wxID_ANY, wxBitmapBundle(), wxPoint(10, 10), wxDefaultSize, 0,
                                     "information");
  maskStaticBitmaps(m_panel);
  expectDrawnSharp(picture, wxSize(48, 48), "named");
}

}  // namespace
}  // namespace tessaband::flowui
