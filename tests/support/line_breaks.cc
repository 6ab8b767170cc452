/*
 * Finds bad line breaks by comparing the byte offset where each wrapped line starts with the
 * places where given words occur in the text. The layout overload does the checking for labels:
 * the widget overload collects the labels below a root and passes on the layouts of those on
 * screen with two or more lines. The text view overload walks display lines itself, as it has no
 * single layout to read, and checks words and closing marks but not lone characters.
 */
#include "line_breaks.h"

#include <gtk/gtk.h>

#include <toolkit/text_script.h>

#include "widget_tree.h"

namespace testsupport {
namespace {

// The long vowel mark needs its own test because Unicode files it under the Common script, shared
// by hiragana and katakana.
bool isHanOrKana(gunichar c) {
  const GUnicodeScript s = g_unichar_get_script(c);
  return s == G_UNICODE_SCRIPT_HAN || s == G_UNICODE_SCRIPT_HIRAGANA || s == G_UNICODE_SCRIPT_KATAKANA ||
         c == 0x30FC;  // the long vowel mark counts with katakana
}

// Compares whole code points, so a mark of several UTF-8 bytes is one entry here. The zero read at
// the end of a text matches none of them.
bool closes(gunichar c) {
  static const std::u32string marks = U"，。、：；！？）」』】》〉,.;:!?)";
  return marks.find(static_cast<char32_t>(c)) != std::u32string::npos;
}

// Uses forall rather than foreach so that a container's internal children are visited too. The
// lambda captures nothing, as a C callback requires, and gets the list through the data pointer.
void collectLabels(GtkWidget* w, std::vector<GtkLabel*>& out) {
  if (GTK_IS_LABEL(w)) out.push_back(GTK_LABEL(w));
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* child, gpointer data) { collectLabels(child, *static_cast<std::vector<GtkLabel*>*>(data)); },
        &out);
}

}  // namespace

std::vector<std::string> lineBreakFaults(PangoLayout* layout, const std::vector<std::string>& words) {
  std::vector<std::string> faults;
  const std::string text = pango_layout_get_text(layout);
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    // Pango gives the start and length in bytes, which fits std::string's find and substr without
    // conversion.
    const int start = line->start_index, end = line->start_index + line->length;
    const std::string shown = text.substr(start, end - start);
    if (start > 0) {
      // A word counts as broken only if the line starts strictly within it. With 扫码 at bytes 0 to
      // 6, a start at 3 is a fault, while a start at 6 falls just after the word. Searching on
      // from at + 1 also finds overlapping occurrences.
      for (const auto& word : words)
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
          if (static_cast<int>(at) < start && start < static_cast<int>(at + word.size()))
            faults.push_back("a line starts inside \"" + word + "\": \"" + shown + "\"");
      if (closes(g_utf8_get_char(text.c_str() + start))) faults.push_back("a line starts with a closing mark: \"" + shown + "\"");
    }
    // Blanks and punctuation are left out of both counts, so a line holding 码。 gives letters 1 and
    // cjk 1 and is still a lone character. A single Latin letter or digit gives cjk 0 and is let
    // through, as is a text of one line.
    int letters = 0, cjk = 0;
    for (const char* p = text.c_str() + start; p < text.c_str() + end; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      if (g_unichar_isspace(c) || g_unichar_ispunct(c)) continue;
      ++letters;
      if (isHanOrKana(c)) ++cjk;
    }
    if (letters == 1 && cjk == 1 && pango_layout_get_line_count(layout) > 1)
      faults.push_back("a character alone on a line: \"" + shown + "\"");
  }
  return faults;
}

std::vector<std::string> lineBreakFaults(Gtk::Widget& root, const std::vector<std::string>& words) {
  std::vector<GtkLabel*> labels;
  collectLabels(root.gobj(), labels);
  std::vector<std::string> faults;
  for (GtkLabel* label : labels) {
    if (!onScreen(*Glib::wrap(GTK_WIDGET(label)))) continue;
    PangoLayout* layout = gtk_label_get_layout(label);
    if (pango_layout_get_line_count(layout) < 2) continue;
    for (const auto& fault : lineBreakFaults(layout, words))
      faults.push_back(std::string(gtk_label_get_text(label)) + ": " + fault);
  }
  return faults;
}

std::vector<std::string> lineBreakFaults(Gtk::TextView& view, const std::vector<std::string>& words) {
  std::vector<std::string> faults;
  auto buffer = view.get_buffer();
  // Offsets below are into this text without joiners, so the words can be found in it as they are
  // spelled.
  const std::string text = toolkit::withoutWordJoiners(buffer->get_text(true)).raw();
  auto at = buffer->begin();
  // The iterator moves before the first check, so the first display line is not examined.
  while (view.forward_display_line(at) && !at.is_end()) {
    if (at.starts_line()) continue;  // a paragraph of its own
    // Turns the iterator into a byte offset in text: everything before it is taken, stripped of
    // joiners in the same way and measured. An offset from the buffer itself would be too far on
    // by every joiner passed.
    const int start = static_cast<int>(toolkit::withoutWordJoiners(buffer->get_text(buffer->begin(), at, true)).bytes());
    // The quote runs from the break towards the paragraph's end, not the display line's, and is
    // cut to 30 bytes, or ten Han characters of three bytes each. In the last paragraph find gives
    // npos, and substr stops at the end of the text.
    const std::string shown = text.substr(start, text.find('\n', start) - start).substr(0, 30);
    for (const auto& word : words)
      for (auto w = text.find(word); w != std::string::npos; w = text.find(word, w + 1))
        if (static_cast<int>(w) < start && start < static_cast<int>(w + word.size()))
          faults.push_back("a line starts inside \"" + word + "\": \"" + shown + "\"");
    if (closes(g_utf8_get_char(text.c_str() + start))) faults.push_back("a line starts with a closing mark: \"" + shown + "\"");
  }
  return faults;
}

const std::vector<std::string>& screenWords() {
  static const std::vector<std::string> words = {
      // Chinese
      "扫码", "移动", "设备", "确认", "使用", "登录", "扫描", "二维码", "过期", "无效", "等待", "刷新", "注册", "成功",
      "管理员", "审核", "失败", "稍后", "重试", "阅读", "同意", "隐私", "政策", "用户名", "密码", "账户", "账号",
      "自动", "记住", "再次", "输入", "一致", "选择", "域名", "昵称", "重要", "提示", "申请", "提交", "组织", "参与",
      "流程", "信息", "存储", "私有", "服务器", "确保", "获得", "授权", "系统", "退出", "确定", "虚拟机", "配置",
      "获取", "欢迎", "桌面", "立即",
      // Japanese
      "スキャン", "モバイル", "端末", "確認", "ください", "ログイン", "QRコード", "有効", "期限", "切れ", "無効",
      "登録", "完了", "管理者", "承認", "お待ち", "失敗", "しばらく", "再度", "お試し", "プライバシー", "ポリシー",
      "お読み", "同意", "ユーザー", "パスワード", "ニックネーム", "入力", "一致", "ドメイン", "選択", "内容", "自動",
      "保存", "ログアウト", "よろしい", "仮想", "マシン", "設定", "取得", "クラウド", "デスクトップ", "ようこそ",
      "新規", "アカウント", "もう一度",
      // Chinese of the privacy policy
      "软件", "简称", "科技", "有限", "公司", "开发", "依法", "享有", "全部", "权利", "非常", "重视", "个人", "保护",
      "采用", "符合", "业界", "标准", "成熟", "安全", "措施", "产品", "之前", "仔细", "充分", "理解", "适用", "范围",
      "平台", "版本", "客户端", "浏览器", "角色", "责任", "声明", "部署", "连接", "提供", "工具"};
  return words;
}

}  // namespace testsupport
