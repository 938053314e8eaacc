#include "vlist_windows.h"

#include <algorithm>

#include "ui_controls.h"
#include "ui_theme.h"

namespace {

constexpr DWORD kListStyle =
    LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_OWNERDATA | WS_TABSTOP | WS_VSCROLL;
constexpr LPARAM kListExStyle = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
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

void vlist::fitFill(int width) {
  int fillIdx = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].fill) fillIdx = static_cast<int>(i);
  }
  if (fillIdx < 0) return;
  int sum = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (static_cast<int>(i) != fillIdx) sum += scale(cols[i].width);
  }
  const int w = std::max(scale(120), width - sum - scale(26));
  if (h != nullptr) SendMessageW(h, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(fillIdx), w);
}

vlist* newVList(HWND parent, HINSTANCE instance, int id, std::vector<vcol> columns,
                std::function<std::string(int row, int col)> cell) {
  HWND h = createCtrlEx(WS_EX_CLIENTEDGE, "SysListView32", "", kListStyle, 0, 0, 100, 100, parent,
                        id, instance);
  if (h != nullptr) SendMessageW(h, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, kListExStyle);
  for (size_t i = 0; i < columns.size(); ++i) {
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
  vlist* out = list.get();
  if (h != nullptr) {
    vlistRegistry()[h] = std::move(list);
  } else {
    orphanLists().push_back(std::move(list));
  }
  out->applyColors();
  return out;
}

void writeDispText(NMLVDISPINFOW* info, std::string_view text) {
  LVITEMW& item = info->item;
  if (item.pszText == nullptr || item.cchTextMax <= 0) return;
  auto wide = utf8ToUtf16(text);
  if (!wide) return;
  wide->push_back(u'\0');
  const size_t max = static_cast<size_t>(item.cchTextMax);
  if (wide->size() > max) {
    (*wide)[max - 1] = u'\0';
    wide->resize(max);
  }
  std::copy_n(reinterpret_cast<const wchar_t*>(wide->data()), wide->size(), item.pszText);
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
