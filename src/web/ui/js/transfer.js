// @ts-check
// The transfer dialog: scenarios as JSON, out to the clipboard or a file, and back in.
import { API } from './api.js';
import { byId, errorText } from './dom.js';
import { Modal, toast } from './modal.js';

const TEXTS = {
  export: {
    title: 'Экспорт сценариев', label: 'JSON для копирования',
    hint: 'Скопируйте текст в буфер обмена или сохраните файлом.',
    clipboard: 'В буфер обмена', file: 'Сохранить файл',
  },
  import: {
    title: 'Импорт сценариев', label: 'Вставьте сюда JSON',
    hint: 'Можно вставить текст вручную, взять из буфера обмена или загрузить файл.',
    clipboard: 'Из буфера обмена', file: 'Загрузить файл',
  },
};

/**
 * @typedef {{transferMode: string, transferScope: string, currentBundle: () => any,
 *   currentName: () => string, replaceAll: (scenarios: any[]) => Promise<void>, scenarios: any[],
 *   drafts: import('./drafts.js').DraftStore, takeScenarios: (scenarios: any[]) => void}} TransferHost
 */

/**
 * What an import of these scenarios does to the stored ones, by the service's own rules: an empty
 * id always adds; an id repeated within the file adds under a new id when replacing all, and
 * takes its first's place when merging.
 * @param {string[]} storedIds @param {any[]} scenarios @param {boolean} merge
 */
export function importCounts(storedIds, scenarios, merge) {
  const present = new Set(storedIds);
  const seen = new Set();
  let replaced = 0;
  let added = 0;
  for (const s of scenarios) {
    const id = s && typeof s.id === 'string' ? s.id : '';
    if (id && !seen.has(id)) {
      seen.add(id);
      if (present.has(id)) replaced++;
      else added++;
    } else if (!id || !merge) {
      added++;
    }
  }
  const removed = merge ? 0 : [...present].filter((id) => !seen.has(id)).length;
  return { replaced, added, removed };
}

/** @param {{replaced: number, added: number, removed: number}} c */
const countsText = (c) => `заменено ${c.replaced}, добавлено ${c.added}, удалено ${c.removed}`;

export class TransferDialog {
  /** @param {TransferHost} app */
  constructor(app) {
    this.app = app;
    this.ticket = 0;
  }

  /** @param {string} mode "export" or "import" */
  open(mode) {
    this.app.transferMode = mode === 'import' ? 'import' : 'export';
    const t = TEXTS[this.app.transferMode === 'import' ? 'import' : 'export'];
    const exporting = this.app.transferMode === 'export';
    byId('transfer-title').textContent = t.title;
    byId('transfer-label').textContent = t.label;
    byId('transfer-hint').textContent = t.hint;
    byId('transfer-clipboard').textContent = t.clipboard;
    byId('transfer-file').textContent = t.file;
    byId('transfer-scope').hidden = !exporting;
    byId('transfer-scope').value = this.app.transferScope;
    byId('transfer-import').hidden = exporting;
    byId('transfer-text').value = '';
    Modal.open('modal-transfer');
    if (exporting) this.fillExport();
  }

  /** Regenerates the export text for the chosen scope; a later request wins. */
  async fillExport() {
    const ticket = ++this.ticket;
    const area = byId('transfer-text');
    if (this.app.transferScope === 'all') {
      try {
        const bundle = await API.exportBundle();
        if (ticket === this.ticket) area.value = JSON.stringify(bundle, null, 2);
      } catch (err) {
        if (ticket === this.ticket) toast(errorText(err), true);
      }
      return;
    }
    area.value = JSON.stringify(this.app.currentBundle(), null, 2);
  }

  /** @param {HTMLSelectElement} select */
  scopeChanged(select) {
    this.app.transferScope = select.value === 'all' ? 'all' : 'current';
    this.fillExport();
  }

  async clipboard() {
    const area = byId('transfer-text');
    if (this.app.transferMode === 'export') {
      try {
        await navigator.clipboard.writeText(area.value);
        toast('Скопировано в буфер обмена');
      } catch {
        // Without TLS the clipboard API is refused; the old selection copy still works.
        area.focus();
        area.select();
        document.execCommand('copy');
        toast('Скопировано (выделением)');
      }
      return;
    }
    try {
      area.value = await navigator.clipboard.readText();
      toast('Вставлено из буфера обмена');
    } catch {
      toast('Браузер не дал доступ к буферу — вставьте текст сами (Ctrl+V)', true);
      area.focus();
    }
  }

  file() {
    if (this.app.transferMode === 'import') {
      byId('file-import').click();
      return;
    }
    const name = this.app.transferScope === 'all'
      ? 'zorv-scenarios.json'
      : 'zorv-' + (this.app.currentName().trim() || 'scenario').replace(/\s+/g, '-') + '.json';
    const blob = new Blob([byId('transfer-text').value], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  /** @param {HTMLInputElement} picker */
  async fileChosen(picker) {
    const file = picker.files && picker.files[0];
    picker.value = '';
    if (!file) return;
    try {
      byId('transfer-text').value = await file.text();
      toast('Файл загружен — проверьте и нажмите «Импортировать»');
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  async importText() {
    const text = byId('transfer-text').value.trim();
    if (!text) {
      toast('Вставьте JSON сценариев', true);
      return;
    }
    let bundle;
    try {
      bundle = JSON.parse(text);
    } catch (err) {
      toast('Не похоже на JSON: ' + errorText(err), true);
      return;
    }
    if (!bundle || typeof bundle !== 'object' || !Array.isArray(bundle.scenarios)) {
      toast('В файле нет списка сценариев', true);
      return;
    }
    const count = bundle.scenarios.length;
    const ids = this.app.scenarios.map((s) => s.id);
    const all = importCounts(ids, bundle.scenarios, false);
    const merged = importCounts(ids, bundle.scenarios, true);
    const kept = ids.length - merged.replaced;
    const mode = await Modal.choose('Импорт сценариев', [
      `В файле сценариев: ${count}, на диске сейчас: ${ids.length}.`,
      `«Заменить всё»: будет ${countsText(all)} — на диске останутся только сценарии из файла, неприменённые изменения во вкладках пропадут.`,
      `«Добавить и обновить»: будет заменено ${merged.replaced}, добавлено ${merged.added}; остальные ${kept} останутся как есть.`,
      'Заменённые и удалённые сценарии сохраняются в истории, их можно вернуть.',
    ], [{ key: 'replace', label: 'Заменить всё' }, { key: 'merge', label: 'Добавить и обновить' }]);
    if (!mode) return;
    const merge = mode === 'merge';
    let res;
    let list;
    try {
      res = await API.importBundle(bundle, merge);
      list = (await API.scenarios()) || [];
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    Modal.close('modal-transfer');
    if (merge) {
      // The other scenarios and their open drafts stay; a draft of a replaced one follows the
      // file unless it holds changes, which its next save asks about. The import keeps the
      // file's updatedAt, which may equal the draft's, so such a draft is marked as started from
      // a version no scenario has.
      const ids = new Set(bundle.scenarios.map((/** @type {any} */ s) => s && s.id).filter(Boolean));
      for (const d of this.app.drafts.values()) {
        if (!d.isNew && ids.has(d.id)) d.updatedAt = -1;
      }
      this.app.takeScenarios(list);
    } else {
      await this.app.replaceAll(list);
    }
    toast(`Загружено сценариев: ${count} (${countsText(res || {})})`);
  }

  actions() {
    return {
      'transfer-scope': { change: (/** @type {HTMLSelectElement} */ t) => this.scopeChanged(t) },
      'transfer-clipboard': () => this.clipboard(),
      'transfer-file': () => this.file(),
      'transfer-file-chosen': { change: (/** @type {HTMLInputElement} */ t) => this.fileChosen(t) },
      'transfer-import': () => this.importText(),
    };
  }
}
