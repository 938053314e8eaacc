#include "vlist_windows.h"

#include <algorithm>

#include "ui_controls.h"
#include "ui_theme.h"

namespace {

// LVS_OWNERDATA makes the control ask for its text instead of storing it. LVS_SHOWSELALWAYS keeps
// a selection visible without the focus, the case customDraw recolours.
constexpr DWORD kListStyle =
    LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_OWNERDATA | WS_TABSTOP | WS_VSCROLL;
// LVS_EX_INFOTIP: a cell too narrow for its text can still tell it, in the
// row's tooltip.
constexpr LPARAM kListExStyle = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER | LVS_EX_INFOTIP;
constexpr UINT kRepaintAll = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW;

// Lists whose control could not be made: kept alive for their page, but
// never reachable from a notification.
std::vector<std::unique_ptr<vlist>>& orphanLists() {
  static std::vector<std::unique_ptr<vlist>> lists;
  return lists;
}

}  // namespace

std::map<HWND, std::unique_ptr<vlist>>& vlistRegistry() {
  static std::map<HWND, std::unique_ptr<vlist>> registry;
  return registry;
}

vlist* findVList(HWND h) {
  if (h == nullptr) return nullptr;
  auto& reg = vlistRegistry();
  auto it = reg.find(h);
  return it == reg.end() ? nullptr : it->second.get();
}

void vlist::applyColors() {
  if (h == nullptr) return;
  applyListViewColors(h);
  RedrawWindow(h, nullptr, nullptr, kRepaintAll);
}

void vlist::setCount(int n, bool force) {
  if (n == count && !force) return;
  // count changes before the control hears of it, so text requests raised by the repaint are
  // checked against the new number. The flags below stop the control from invalidating and
  // scrolling by itself; RedrawWindow does the repaint.
  count = n;
  if (h == nullptr) return;
  SendMessageW(h, LVM_SETITEMCOUNT, static_cast<WPARAM>(n), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
  RedrawWindow(h, nullptr, nullptr, kRepaintAll);
}

int vlist::selected() const {
  if (h == nullptr) return -1;
  const auto r = static_cast<int32_t>(
      SendMessageW(h, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  return r < 0 || r >= count ? -1 : r;
}

// Adds up the other columns, taking the pixel width in widths where there is one, and gives the
// rest to the fill column. With a scale of 1, width 800 and other columns of 100 and 200, it gets
// 800 - 300 - 26 = 474. At width 400 only 74 would remain, so the floor of 120 wins and the
// columns together exceed the list.
void vlist::fitFill(int width) {
  int fillIdx = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].fill) fillIdx = static_cast<int>(i);
  }
  if (fillIdx < 0) return;
  int sum = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (static_cast<int>(i) != fillIdx) sum += i < widths.size() ? widths[i] : scale(cols[i].width);
  }
  const int w = std::max(scale(120), width - sum - scale(26));
  if (h != nullptr) SendMessageW(h, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(fillIdx), w);
}

// Only widens: a text that already fits returns early, so calls for several texts leave room for
// the widest. The new width is kept in widths for the next fitFill; the fill column does not give
// way until then.
void vlist::fitColumn(int col, std::string_view text) {
  if (h == nullptr || col < 0 || col >= static_cast<int>(widths.size())) return;
  u16 wide(text);
  if (!wide.ok()) return;
  // The list's own measure, plus the margins it keeps on both sides of a cell.
  const int need =
      static_cast<int>(SendMessageW(h, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(wide.get()))) + scale(16);
  if (need <= widths[col]) return;
  widths[col] = need;
  SendMessageW(h, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(col), need);
}

vlist* newVList(HWND parent, HINSTANCE instance, int id, std::vector<vcol> columns,
                std::function<std::string(int row, int col)> cell) {
  HWND h = createCtrlEx(WS_EX_CLIENTEDGE, "SysListView32", "", kListStyle, 0, 0, 100, 100, parent,
                        id, instance);
  if (h != nullptr) SendMessageW(h, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, kListExStyle);
  for (size_t i = 0; i < columns.size(); ++i) {
    // title owns the buffer that pszText points to, so it has to outlive the insert message below.
    u16 title(columns[i].title);
    lvColumn col{};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    col.fmt = columns[i].right ? LVCFMT_RIGHT : LVCFMT_LEFT;
    col.cx = scale(columns[i].width);
    col.pszText = title;
    col.iSubItem = static_cast<int>(i);
    if (h != nullptr) {
      SendMessageW(h, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&col));
    }
  }
  auto list = std::make_unique<vlist>();
  list->h = h;
  list->cols = std::move(columns);
  list->cell = std::move(cell);
  for (const vcol& c : list->cols) list->widths.push_back(scale(c.width));
  // Taken before the move into the registry or orphanLists. Moving a unique_ptr leaves the object
  // where it is, so the pointer stays good for the listener and the caller.
  vlist* out = list.get();
  if (h != nullptr) {
    vlistRegistry()[h] = std::move(list);
    onThemeApplied([out] { out->applyColors(); });  // the list lives as long as the process
  } else {
    orphanLists().push_back(std::move(list));
  }
  out->applyColors();
  return out;
}

namespace {

// Copies text into a platform buffer of cap units, cut to cap - 1 units and a
// NUL. Writes nothing without a buffer or for a text holding a NUL byte.
void writeTextBuffer(wchar_t* buf, int cap, std::string_view text) {
  if (buf == nullptr || cap <= 0) return;
  auto wide = utf8ToUtf16(text);
  if (!wide) return;
  wide->push_back(u'\0');
  const size_t max = static_cast<size_t>(cap);
  // The terminator counts towards the size: "hello" is 6 units, and with cap 4 the unit at index 3
  // becomes NUL and the rest goes, leaving "hel".
  if (wide->size() > max) {
    (*wide)[max - 1] = u'\0';
    wide->resize(max);
  }
  std::copy_n(reinterpret_cast<const wchar_t*>(wide->data()), wide->size(), buf);
}

// A selected row of a list without the focus is drawn in the colours the
// theme asks for; the control's own choice is a light bar that the dark
// theme's light text cannot be read on.
LRESULT customDraw(const vlist& list, NMLVCUSTOMDRAW* cd) {
  switch (cd->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: {
      COLORREF text = 0, back = 0;
      if (GetFocus() == list.h || !inactiveSelectionColors(&text, &back)) return CDRF_DODEFAULT;
      const auto row = static_cast<WPARAM>(cd->nmcd.dwItemSpec);
      if ((SendMessageW(list.h, LVM_GETITEMSTATE, row, LVIS_SELECTED) & LVIS_SELECTED) == 0) return CDRF_DODEFAULT;
      // With the selected flag set the control would paint its own selection colours over clrText
      // and clrTextBk.
      cd->nmcd.uItemState &= ~static_cast<UINT>(CDIS_SELECTED);
      cd->clrText = text;
      cd->clrTextBk = back;
      return CDRF_NEWFONT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

}  // namespace

void writeDispText(NMLVDISPINFOW* info, std::string_view text) {
  writeTextBuffer(info->item.pszText, info->item.cchTextMax, text);
}

LRESULT handleListViewNotify(LPARAM lParam) {
  const NMHDR* hdr = winPtr<NMHDR>(lParam);
  if (hdr == nullptr) return 0;
  vlist* list = findVList(hdr->hwndFrom);
  if (list == nullptr) return 0;
  switch (hdr->code) {
    case LVN_GETDISPINFOW: {
      auto* info = winPtr<NMLVDISPINFOW>(lParam);
      if ((info->item.mask & LVIF_TEXT) == 0) break;
      const int row = info->item.iItem, col = info->item.iSubItem;
      if (row >= 0 && row < list->count && list->cell) {
        writeDispText(info, list->cell(row, col));
      } else {
        writeDispText(info, "");
      }
      break;
    }
    case LVN_KEYDOWN: {
      const auto* key = winPtr<NMLVKEYDOWN>(lParam);
      if (key->wVKey == 'C' && isCtrlDown() && list->onCopy) {
        const int row = list->selected();
        if (row >= 0) list->onCopy(row);
      }
      break;
    }
    case NM_DBLCLK:
      if (list->dbl) {
        const int row = list->selected();
        if (row >= 0) list->dbl(row);
      }
      break;
    case LVN_GETINFOTIPW: {
      auto* tip = winPtr<NMLVGETINFOTIPW>(lParam);
      if (list->tip && tip->iItem >= 0 && tip->iItem < list->count) {
        writeTextBuffer(tip->pszText, tip->cchTextMax, list->tip(tip->iItem, tip->iSubItem));
      }
      break;
    }
    case LVN_COLUMNCLICK:
      if (list->headerClick) list->headerClick(winPtr<NMLISTVIEW>(lParam)->iSubItem);
      break;
    case NM_CUSTOMDRAW:
      return customDraw(*list, winPtr<NMLVCUSTOMDRAW>(lParam));
    case NM_CLICK:
      if (list->click) {
        const auto* act = winPtr<NMITEMACTIVATE>(lParam);
        if (act->iItem >= 0 && act->iItem < list->count) list->click(act->iItem, act->iSubItem);
      }
      break;
    default:
      break;
  }
  return 0;
}

void vlist::setSortArrow(int col, bool ascending) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(h, LVM_GETHEADER, 0, 0));
  if (header == nullptr) return;
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
    HDITEMW item{};
    item.mask = HDI_FORMAT;
    if (!SendMessageW(header, HDM_GETITEMW, i, reinterpret_cast<LPARAM>(&item))) continue;
    item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
    if (i == col) item.fmt |= ascending ? HDF_SORTUP : HDF_SORTDOWN;
    SendMessageW(header, HDM_SETITEMW, i, reinterpret_cast<LPARAM>(&item));
  }
}

int vlist::sortArrow(int col) const {
  HWND header = reinterpret_cast<HWND>(SendMessageW(h, LVM_GETHEADER, 0, 0));
  HDITEMW item{};
  item.mask = HDI_FORMAT;
  if (header == nullptr || !SendMessageW(header, HDM_GETITEMW, col, reinterpret_cast<LPARAM>(&item))) return 0;
  return (item.fmt & HDF_SORTUP) ? 1 : (item.fmt & HDF_SORTDOWN) ? -1 : 0;
}
