// The palette: 30 colour objects, a colour set and a monochrome set.
#include "tui/vexawidget.h"

namespace {

// One palette object number with the foreground and background names passed to vexaMakePalette.
struct Colour {
  int object;
  const char* fg;
  const char* bg;
};

// In the order the objects are defined.
const Colour colour_set[] = {
    {26, "black", "white"},       {27, "black", "white"},       {28, "gray", "white"},
    {1, "white", "blue"},         {2, "black", "blue"},         {3, "black", "white"},
    {4, "black", "white"},        {5, "black", "cyan"},         {18, "blue", "white"},
    {19, "yellow", "black"},      {24, "blue", "white"},        {25, "blue", "white"},
    {14, "gray", "green"},        {15, "blue", "brightgreen"},  {10, "white", "blue"},
    {11, "cyan", "brightblue"},   {12, "gray", "cyan"},         {13, "yellow", "brightcyan"},
    {20, "gray", "cyan"},         {21, "yellow", "brightcyan"}, {22, "gray", "cyan"},
    {23, "yellow", "brightcyan"}, {16, "black", "white"},       {17, "yellow", "black"},
    {29, "white", "red"},
};

// The monochrome set uses only white and black pairs; objects drawn reversed in colour usually
// become black on white.
const Colour mono_set[] = {
    {26, "black", "white"}, {27, "white", "black"}, {28, "white", "black"}, {1, "black", "white"},
    {2, "white", "black"},  {3, "white", "black"},  {4, "white", "black"},  {11, "black", "white"},
    {18, "black", "white"}, {19, "white", "black"}, {24, "black", "white"}, {25, "white", "black"},
    {10, "white", "black"}, {12, "white", "black"}, {13, "white", "black"}, {20, "white", "black"},
    {21, "white", "black"}, {22, "white", "black"}, {23, "white", "black"}, {14, "white", "black"},
    {15, "black", "white"}, {16, "black", "white"}, {17, "black", "white"}, {29, "black", "white"},
};

}  // namespace

// A non-zero argument selects the colour set. Object 30 is defined last, white on black in both
// modes; the drawing code uses it for disabled widgets and items.
void vexa_define_palette(int colour) {
  if (colour) {
    for (const Colour& c : colour_set) vexaMakePalette(c.object, c.fg, c.bg);
  } else {
    for (const Colour& c : mono_set) vexaMakePalette(c.object, c.fg, c.bg);
  }
  vexaMakePalette(30, "white", "black");
}
