// The file browser: the console user's home directory on the remote machine, its folders to
// walk through, downloads saved by the browser and uploads by picker or drag and drop,
// each with a progress bar. What the session may not do stays disabled.
import { describe } from '../lib/session.mjs';
import { AgentError, download, listDirectory, upload } from '../lib/file_transfer.mjs';

/** @typedef {import('../lib/file_transfer.mjs').DirectoryEntry} DirectoryEntry */

/** @param {number} bytes */
export function formatSize(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${bytes} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

/** @param {DirectoryEntry} a @param {DirectoryEntry} b */
function byKindThenName(a, b) {
  if (a.is_directory !== b.is_directory) return a.is_directory ? -1 : 1;
  return a.name.localeCompare(b.name);
}

export class FileBrowser {
  /**
   * @param {HTMLElement} panel holds the elements below, and takes dropped files
   * @param {{canDownload: boolean, canUpload: boolean}} permissions
   */
  constructor(panel, { canDownload, canUpload }) {
    /** @param {string} selector */
    const find = (selector) => /** @type {HTMLElement} */ (panel.querySelector(selector));
    this.panel = panel;
    this.canDownload = canDownload;
    this.canUpload = canUpload;
    this.pathView = find('.files-path');
    this.list = find('.files-list');
    this.progress = /** @type {HTMLProgressElement} */ (find('.files-progress'));
    this.message = find('.files-message');
    this.upButton = /** @type {HTMLButtonElement} */ (find('.files-up'));
    this.refreshButton = /** @type {HTMLButtonElement} */ (find('.files-refresh'));
    this.uploadButton = /** @type {HTMLButtonElement} */ (find('.files-upload'));
    this.picker = /** @type {HTMLInputElement} */ (find('.files-picker'));
    /** How operations reach the agent. @type {import('../lib/file_transfer.mjs').OpenOperation | null} */
    this.transport = null;
    /** The folder shown, as names below the home directory. @type {string[]} */
    this.folder = [];
    // One operation at a time, in the order they were asked for.
    /** @type {Promise<unknown>} */
    this.queue = Promise.resolve();

    this.upButton.addEventListener('click', () => this.open(this.folder.slice(0, -1)));
    this.refreshButton.addEventListener('click', () => this.open(this.folder));
    this.uploadButton.addEventListener('click', () => this.picker.click());
    this.picker.addEventListener('change', () => {
      const files = [...(this.picker.files ?? [])];
      this.picker.value = '';
      this.uploadAll(files);
    });
    panel.addEventListener('dragover', (e) => {
      if (!this.transport || !this.canUpload || !e.dataTransfer?.types.includes('Files')) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      panel.classList.add('drop-target');
    });
    panel.addEventListener('dragleave', () => panel.classList.remove('drop-target'));
    panel.addEventListener('drop', (e) => {
      panel.classList.remove('drop-target');
      if (!this.transport || !this.canUpload) return;
      e.preventDefault();
      this.uploadAll([...(e.dataTransfer?.files ?? [])]);
    });
    this.setEnabled();
    this.say('Not connected');
  }

  /**
   * Starts browsing over `transport` (null once the session is gone).
   * @param {import('../lib/file_transfer.mjs').OpenOperation | null} transport
   */
  attach(transport) {
    this.transport = transport;
    this.setEnabled();
    if (transport) this.open([]);
    else this.say('Not connected');
  }

  setEnabled() {
    const connected = this.transport !== null;
    this.upButton.disabled = !connected || this.folder.length === 0;
    this.refreshButton.disabled = !connected;
    this.uploadButton.disabled = !connected || !this.canUpload;
    this.uploadButton.title = this.canUpload ? 'Upload files to this folder' : 'This session may not upload files';
  }

  /** @param {string} text @param {boolean} [failed] */
  say(text, failed = false) {
    this.message.textContent = text;
    this.message.classList.toggle('failed', failed);
  }

  /** @param {string[]} folder @param {string} [name] */
  static pathOf(folder, name) {
    return `/${[...folder, ...(name === undefined ? [] : [name])].join('/')}`;
  }

  /** Runs `operation` after those asked for before it. @param {() => Promise<unknown>} operation */
  enqueue(operation) {
    this.queue = this.queue.then(operation, operation);
    return this.queue;
  }

  /** @param {string} what @param {unknown} error */
  failed(what, error) {
    const reason = error instanceof AgentError ? error.message : describe(error);
    this.say(`${what}: ${reason}`, true);
  }

  /** @param {number} done @param {number} total */
  showProgress(done, total) {
    this.progress.hidden = false;
    this.progress.max = Math.max(total, 1);
    this.progress.value = total ? done : 1;
  }

  /** Shows the folder `folder`. @param {string[]} folder */
  open(folder) {
    return this.enqueue(() => this.show(folder));
  }

  /** @param {string[]} folder @returns {Promise<boolean>} whether it is shown */
  async show(folder) {
    const transport = this.transport;
    if (!transport) return false;
    const path = FileBrowser.pathOf(folder);
    this.say(`Listing ${path}`);
    let shown = false;
    try {
      const entries = await listDirectory(transport, path);
      this.folder = folder;
      this.render(entries.sort(byKindThenName));
      this.say(`${entries.length} item${entries.length === 1 ? '' : 's'}`);
      shown = true;
    } catch (error) {
      this.failed(`Could not list ${path}`, error);
    }
    this.setEnabled();
    return shown;
  }

  /** @param {DirectoryEntry[]} entries */
  render(entries) {
    this.pathView.textContent = FileBrowser.pathOf(this.folder);
    const rows = entries.map((entry) => {
      const row = document.createElement('tr');
      const name = document.createElement('td');
      if (entry.is_directory) {
        const link = document.createElement('button');
        link.type = 'button';
        link.className = 'files-folder';
        link.textContent = `${entry.name}/`;
        link.addEventListener('click', () => this.open([...this.folder, entry.name]));
        name.append(link);
      } else {
        name.textContent = entry.name;
      }
      const size = document.createElement('td');
      size.textContent = entry.is_directory ? '' : formatSize(entry.size);
      const modified = document.createElement('td');
      modified.textContent = entry.last_modified ? new Date(entry.last_modified * 1000).toLocaleString() : '';
      const action = document.createElement('td');
      if (!entry.is_directory) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = 'Download';
        button.setAttribute('aria-label', `Download ${entry.name}`);
        button.disabled = !this.canDownload;
        if (!this.canDownload) button.title = 'This session may not download files';
        button.addEventListener('click', () => this.download(entry.name));
        action.append(button);
      }
      row.append(name, size, modified, action);
      return row;
    });
    this.list.replaceChildren(...rows);
  }

  /** Fetches a file of the folder shown and hands it to the browser to save. @param {string} name */
  download(name) {
    return this.enqueue(async () => {
      const transport = this.transport;
      if (!transport || !this.canDownload) return;
      const path = FileBrowser.pathOf(this.folder, name);
      this.say(`Downloading ${name}`);
      try {
        const chunks = await download(transport, path, (done, total) => this.showProgress(done, total));
        // Typed, so that no browser sniffs the bytes and adds an extension to the name.
        const url = URL.createObjectURL(new Blob(/** @type {BlobPart[]} */ (chunks), { type: 'application/octet-stream' }));
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        link.click();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        this.say(`Downloaded ${name}`);
      } catch (error) {
        this.failed(`Could not download ${name}`, error);
      }
      this.progress.hidden = true;
    });
  }

  /** Uploads `files` into the folder shown, then shows it again. @param {File[]} files */
  uploadAll(files) {
    if (!files.length) return Promise.resolve();
    const folder = this.folder;
    for (const file of files) {
      this.enqueue(async () => {
        const transport = this.transport;
        if (!transport || !this.canUpload) return;
        this.say(`Uploading ${file.name}`);
        try {
          await upload(transport, FileBrowser.pathOf(folder, file.name), file,
            (done, total) => this.showProgress(done, total));
          this.say(`Uploaded ${file.name}`);
        } catch (error) {
          this.failed(`Could not upload ${file.name}`, error);
        }
        this.progress.hidden = true;
      });
    }
    // The listing shows the new files; the last upload's message stays unless that fails.
    return this.enqueue(async () => {
      const message = this.message.textContent ?? '';
      const failed = this.message.classList.contains('failed');
      if (await this.show(folder)) this.say(message, failed);
    });
  }
}
