#include "duilib/UIDlgBuilder.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>

#include "duilib/UICommonControls.h"
#include "duilib/UIContainer.h"
#include "duilib/UIList.h"
#include "duilib/UIMenu.h"

namespace DuiLib {
namespace {

// Skins nest their controls a dozen levels; painting, layout and teardown walk
// the tree recursively, so a deeper layout is refused as broken.
constexpr int kMaxLayoutDepth = 100;

// The depth of the deepest element under `top` (1 for `top` alone), counted
// without recursion so that any document can be measured.
int ElementDepth(const pugi::xml_node& top) {
  struct Walker : pugi::xml_tree_walker {
    int deepest = 0;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element) deepest = std::max(deepest, depth() + 1);
      return true;
    }
  } walker;
  pugi::xml_node copy = top;
  copy.traverse(walker);
  return walker.deepest + 1;
}

void ReadWindowElement(const pugi::xml_node& window, CPaintManagerUI* manager) {
  if (!manager) return;
  for (auto attr : window.attributes()) {
    std::string name = attr.name();
    RECT r = CControlUI::ParseRect(attr.value());
    if (name == "size") manager->SetInitSize(r.left, r.top);
    else if (name == "caption") manager->SetCaptionRect(r);
    else if (name == "mininfo") manager->SetMinInfo(r.left, r.top);
  }
  for (auto child : window.children()) {
    std::string tag = child.name();
    if (tag == "Style") {
      bool shared = std::string(child.attribute("shared").value()) == "true";
      manager->AddStyle(child.attribute("name").value(), child.attribute("value").value(), shared);
    }
  }
}

CControlUI* Build(const pugi::xml_node& node, IDialogBuilderCallback* callback, CPaintManagerUI* manager) {
  std::string cls = node.name();
  CControlUI* control = CDialogBuilder::CreateBuiltinControl(cls);
  if (!control && callback) control = callback->CreateControl(cls);
  if (!control) {
    Log(3, "layout class \"" + cls + "\" is unknown; skipped");
    return nullptr;
  }
  // A "style" attribute names a style whose attributes come first.
  if (auto style = node.attribute("style"); style && manager) control->ApplyAttributeList(manager->GetStyle(style.value()));
  for (auto attr : node.attributes()) {
    if (std::string(attr.name()) != "style") control->SetAttribute(attr.name(), attr.value());
  }
  if (auto* container = dynamic_cast<CContainerUI*>(control)) {
    for (auto child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (CControlUI* sub = Build(child, callback, manager)) container->Add(sub);
    }
  }
  return control;
}

}  // namespace

CControlUI* CDialogBuilder::CreateBuiltinControl(const std::string& cls) {
  if (cls == "Control") return new CControlUI();
  if (cls == "Container") return new CContainerUI();
  if (cls == "VerticalLayout") return new CVerticalLayoutUI();
  if (cls == "HorizontalLayout") return new CHorizontalLayoutUI();
  if (cls == "TabLayout") return new CTabLayoutUI();
  if (cls == "Label") return new CLabelUI();
  if (cls == "Text") return new CTextUI();
  if (cls == "Button") return new CButtonUI();
  if (cls == "Option") return new COptionUI();
  if (cls == "Edit") return new CEditUI();
  if (cls == "Progress") return new CProgressUI();
  if (cls == "Slider") return new CSliderUI();
  if (cls == "List") return new CListUI();
  if (cls == "Combo") return new CComboUI();
  if (cls == "ListLabelElement" || cls == "ListElement") return new CListLabelElementUI();
  if (cls == "Menu") return new CVerticalLayoutUI();
  if (cls == "MenuElement") return new CMenuElementUI();
  return nullptr;
}

void CDialogBuilder::LocalizeTree(CControlUI* root) {
  if (!root) return;
  root->FindControl([](CControlUI* c) {
    std::string text;
    if (CPaintManagerUI::LookupText(c->GetName(), &text)) c->SetText(text);
    if (CPaintManagerUI::LookupText(c->GetToolTip(), &text)) c->SetToolTip(text);
    return false;
  });
}

CControlUI* CDialogBuilder::Create(const std::string& xml, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager, CControlUI* parent) {
  std::string text;
  if (!CPaintManagerUI::LoadResourceFile(xml, &text)) {
    Log(4, "layout " + xml + " cannot be loaded");
    return nullptr;
  }
  return CreateFromText(text, xml, callback, manager, parent);
}

CControlUI* CDialogBuilder::CreateFromText(const std::string& text, const std::string& origin,
                                           IDialogBuilderCallback* callback, CPaintManagerUI* manager,
                                           CControlUI* parent) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    Log(4, "layout " + origin + " is not valid XML: " + parsed.description() + " at offset " +
               std::to_string(parsed.offset));
    return nullptr;
  }
  pugi::xml_node top = doc.document_element();
  pugi::xml_node first = top;
  if (std::string(top.name()) == "Window") {
    ReadWindowElement(top, manager);
    first = pugi::xml_node();
    for (auto child : top.children()) {
      std::string tag = child.name();
      if (child.type() == pugi::node_element && tag != "Style" && tag != "Font" && tag != "Default" &&
          tag != "Image") {
        first = child;
        break;
      }
    }
  }
  if (!first) {
    Log(4, "layout " + origin + " has no controls");
    return nullptr;
  }
  if (ElementDepth(first) > kMaxLayoutDepth) {
    Log(4, "layout " + origin + " nests its controls deeper than " + std::to_string(kMaxLayoutDepth) + " levels");
    return nullptr;
  }
  CControlUI* root = Build(first, callback, manager);
  if (!root) {
    Log(4, "layout " + origin + " has no usable root control");
    return nullptr;
  }
  if (auto* container = dynamic_cast<CContainerUI*>(parent)) container->Add(root);
  LocalizeTree(root);
  return root;
}

}  // namespace DuiLib
