// The inspector page: polls the collector's JSON API and draws what it receives. Everything a post
// holds is outside input, so it reaches the page only as text nodes and attribute values set
// through the DOM, never as markup.
'use strict';

(function () {
    const pollMsecs = 1000;
    const chartMinutes = 30;

    const state = {
        latest: 0,          // highest post id seen
        posts: new Map(),   // id -> summary, as the API gives it
        selected: null,     // id of the post shown below
        detail: null,       // that post's detail
        tab: 'events',
        failures: 0,
    };

    const byId = (id) => document.getElementById(id);

    function el(tag, className, text) {
        const node = document.createElement(tag);
        if (className)
            node.className = className;
        if (text !== undefined && text !== null)
            node.textContent = String(text);
        return node;
    }

    function svg(tag, attributes) {
        const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
        for (const [name, value] of Object.entries(attributes || {}))
            node.setAttribute(name, String(value));
        return node;
    }

    function asText(value) {
        if (value === undefined || value === null)
            return '';
        return typeof value === 'string' ? value : JSON.stringify(value);
    }

    function formatSize(bytes) {
        if (bytes === null || bytes === undefined || bytes < 0)
            return '?';
        if (bytes < 1024)
            return bytes + ' B';
        if (bytes < 1024 * 1024)
            return (bytes / 1024).toFixed(1) + ' kB';
        return (bytes / 1024 / 1024).toFixed(1) + ' MB';
    }

    function pad(n) {
        return String(n).padStart(2, '0');
    }

    function localClock(iso) {
        const date = new Date(iso);
        if (isNaN(date.getTime()))
            return iso;
        return pad(date.getHours()) + ':' + pad(date.getMinutes()) + ':' + pad(date.getSeconds());
    }

    async function getJson(path) {
        const response = await fetch(path, { cache: 'no-store' });
        if (!response.ok)
            throw new Error(path + ' answered ' + response.status);
        return response.json();
    }

    function setLive(ok, text) {
        byId('live').classList.toggle('down', !ok);
        byId('live-text').textContent = text;
    }

    // --- the list of posts ----------------------------------------------------------------------

    function verdictNode(post) {
        const box = el('div', 'verdict');
        box.appendChild(el('span', post.accepted ? 'badge ok' : 'badge refused',
                           post.status + (post.accepted ? ' accepted' : ' refused')));
        if (!post.accepted && post.reason)
            box.appendChild(el('div', 'reason', post.reason));
        return box;
    }

    function postRow(post) {
        const row = el('tr', post.accepted ? 'post' : 'post refused');
        row.dataset.id = String(post.id);
        row.tabIndex = 0;
        const received = el('td', 'time', localClock(post.received));
        received.title = post.received;
        row.appendChild(received);
        row.appendChild(el('td', 'app', post.applicationId || '—'));
        const user = el('td', 'user', post.userId || '—');
        user.title = post.userId || '';
        row.appendChild(user);
        row.appendChild(el('td', 'num', post.eventCount === null ? '—' : post.eventCount));
        row.appendChild(el('td', 'num', formatSize(post.size)));
        const verdict = el('td');
        verdict.appendChild(verdictNode(post));
        row.appendChild(verdict);
        row.addEventListener('click', () => select(post.id));
        row.addEventListener('keydown', (event) => {
            if (event.key === 'Enter' || event.key === ' ') {
                event.preventDefault();
                select(post.id);
            }
        });
        return row;
    }

    function addPosts(list) {
        const body = byId('post-rows');
        // The API lists newest first; each is put on top in turn, oldest of them first.
        const fresh = list.batches.slice().reverse();
        for (const post of fresh) {
            if (state.posts.has(post.id))
                continue;
            state.posts.set(post.id, post);
            const row = postRow(post);
            row.classList.add('fresh');
            body.insertBefore(row, body.firstChild);
            state.latest = Math.max(state.latest, post.id);
        }
        // What the collector no longer keeps goes from the page too, so both stay bounded.
        if (list.oldestKept !== null) {
            for (const id of Array.from(state.posts.keys())) {
                if (id < list.oldestKept) {
                    state.posts.delete(id);
                    const row = body.querySelector('tr[data-id="' + id + '"]');
                    if (row)
                        row.remove();
                }
            }
        }
        byId('no-posts').hidden = state.posts.size > 0;
        byId('post-counts').textContent = list.accepted + ' accepted, ' + list.refused + ' refused'
            + ' · showing the last ' + list.keep;
        if (list.collectionUrl)
            byId('collection-url').textContent = list.collectionUrl;
        markSelected();
        return fresh.length > 0;
    }

    function markSelected() {
        for (const row of byId('post-rows').rows)
            row.classList.toggle('selected', Number(row.dataset.id) === state.selected);
    }

    // --- summary --------------------------------------------------------------------------------

    function drawNames(summary) {
        const body = byId('name-counts').tBodies[0];
        body.replaceChildren();
        const names = summary.perName.slice().sort((a, b) => b.count - a.count || (a.name < b.name ? -1 : 1));
        const most = names.length ? names[0].count : 1;
        for (const entry of names) {
            const row = el('tr');
            row.appendChild(el('td', 'name', entry.name || '(no name)'));
            row.appendChild(el('td', 'num', entry.count));
            const barCell = el('td', 'bar-cell');
            const bar = el('div', 'bar');
            bar.style.width = Math.max(2, Math.round(100 * entry.count / most)) + '%';
            barCell.appendChild(bar);
            row.appendChild(barCell);
            body.appendChild(row);
        }
        byId('no-names').hidden = names.length > 0;
        byId('summary-total').textContent = summary.events + (summary.events === 1 ? ' event' : ' events')
            + ' in the kept batches';
    }

    function drawMinutes(summary) {
        const box = byId('minute-chart');
        box.replaceChildren();
        const counts = new Map(summary.perMinute.map((m) => [m.minute, m.count]));
        if (!counts.size) {
            box.appendChild(el('p', 'empty', 'No event times yet.'));
            return;
        }
        // The last stretch of minutes, up to the latest one that has events; gaps count zero.
        const last = new Date(summary.perMinute[summary.perMinute.length - 1].minute + ':00Z');
        const minutes = [];
        for (let i = chartMinutes - 1; i >= 0; --i) {
            const t = new Date(last.getTime() - i * 60000);
            const key = t.toISOString().slice(0, 16);
            minutes.push({ key: key, label: key.slice(11), count: counts.get(key) || 0 });
        }
        const width = 460, height = 150, left = 34, bottom = 22, top = 10;
        const most = Math.max(1, ...minutes.map((m) => m.count));
        const slot = (width - left - 4) / minutes.length;
        const chart = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, role: 'img', class: 'minutes' });
        chart.appendChild(svg('line', { x1: left, y1: height - bottom, x2: width - 2, y2: height - bottom, class: 'axis' }));
        for (const value of [most, Math.round(most / 2)]) {
            const y = height - bottom - (height - bottom - top) * value / most;
            chart.appendChild(svg('line', { x1: left, y1: y, x2: width - 2, y2: y, class: 'gridline' }));
            const label = svg('text', { x: left - 5, y: y + 4, class: 'ylabel' });
            label.textContent = String(value);
            chart.appendChild(label);
        }
        minutes.forEach((minute, i) => {
            const x = left + i * slot;
            const h = (height - bottom - top) * minute.count / most;
            if (minute.count > 0) {
                const bar = svg('rect', { x: x + 1.5, y: height - bottom - h, width: Math.max(1, slot - 3), height: h, class: 'minute-bar' });
                const title = svg('title');
                title.textContent = minute.key.replace('T', ' ') + ' UTC: ' + minute.count + ' events';
                bar.appendChild(title);
                chart.appendChild(bar);
            }
            if (i % 5 === 0 || i === minutes.length - 1) {
                const isLast = i === minutes.length - 1;
                const label = svg('text', { x: isLast ? width - 2 : x + slot / 2, y: height - 6,
                                            class: isLast ? 'xlabel last' : 'xlabel' });
                label.textContent = minute.label;
                chart.appendChild(label);
            }
        });
        box.appendChild(chart);
    }

    async function refreshSummary() {
        const summary = await getJson('/api/summary');
        drawNames(summary);
        drawMinutes(summary);
    }

    // --- one post -------------------------------------------------------------------------------

    function parametersNode(parameters) {
        const cell = el('td', 'params');
        for (const parameter of Array.isArray(parameters) ? parameters : []) {
            const chip = el('span', 'param');
            chip.appendChild(el('span', 'param-name', asText(parameter.Name)));
            chip.appendChild(document.createTextNode('='));
            chip.appendChild(el('span', 'param-value', asText(parameter.Value)));
            cell.appendChild(chip);
        }
        return cell;
    }

    function eventMatches(event, name, text) {
        if (name && asText(event.EventName) !== name)
            return false;
        if (!text)
            return true;
        const needle = text.toLowerCase();
        const texts = [event.EventId, event.EventName, event.EventValue, event.EventDetail, event.ErrorId,
                       event.EventTime, event.EventLocalTime, event.ConnectionType];
        for (const parameter of Array.isArray(event.EventParameters) ? event.EventParameters : [])
            texts.push(parameter.Name, parameter.Value);
        return texts.some((value) => asText(value).toLowerCase().includes(needle));
    }

    function drawEvents() {
        const body = byId('event-rows');
        body.replaceChildren();
        const events = state.detail && Array.isArray(state.detail.events) ? state.detail.events : [];
        const name = byId('filter-name').value;
        const text = byId('filter-text').value.trim();
        let shown = 0;
        for (const event of events) {
            if (!eventMatches(event, name, text))
                continue;
            ++shown;
            const row = el('tr', Number(event.ErrorLevel) === 1 ? 'event error' : 'event');
            row.appendChild(el('td', 'num', asText(event.EventId)));
            const nameCell = el('td', 'event-name', asText(event.EventName));
            if (event.ErrorId)
                nameCell.appendChild(el('span', 'error-id', asText(event.ErrorId)));
            row.appendChild(nameCell);
            row.appendChild(el('td', 'value', asText(event.EventValue)));
            row.appendChild(el('td', 'detail', asText(event.EventDetail)));
            row.appendChild(parametersNode(event.EventParameters));
            row.appendChild(el('td', 'time', asText(event.EventTime)));
            row.appendChild(el('td', 'time', asText(event.EventLocalTime)));
            row.appendChild(el('td', 'connection', asText(event.ConnectionType)));
            body.appendChild(row);
        }
        if (!events.length) {
            const row = el('tr', 'placeholder');
            const cell = el('td', 'empty', state.detail && !state.detail.accepted
                ? 'A refused post has no events to show: see its raw text.'
                : (state.detail ? 'This batch holds no events.' : 'No post selected.'));
            cell.colSpan = 8;
            row.appendChild(cell);
            body.appendChild(row);
        }
        byId('event-count').textContent = events.length ? shown + ' of ' + events.length + ' events' : '';
    }

    function drawNameFilter() {
        const select = byId('filter-name');
        const previous = select.value;
        while (select.options.length > 1)
            select.remove(1);
        const events = state.detail && Array.isArray(state.detail.events) ? state.detail.events : [];
        const names = Array.from(new Set(events.map((e) => asText(e.EventName)))).sort();
        for (const name of names) {
            const option = el('option', null, name);
            option.value = name;
            select.appendChild(option);
        }
        select.value = names.includes(previous) ? previous : '';
    }

    function drawProfile() {
        const body = byId('profile').tBodies[0];
        body.replaceChildren();
        const profile = state.detail ? state.detail.profile || {} : {};
        for (const key of Object.keys(profile).sort()) {
            const row = el('tr');
            row.appendChild(el('th', null, key));
            row.appendChild(el('td', null, asText(profile[key])));
            body.appendChild(row);
        }
        if (!Object.keys(profile).length) {
            const row = el('tr');
            const cell = el('td', 'empty', state.detail ? 'No profile: the post was refused.' : 'No post selected.');
            row.appendChild(cell);
            body.appendChild(row);
        }
    }

    function drawRaw() {
        const detail = state.detail;
        let text = '';
        if (!detail)
            text = '';
        else if (detail.raw)
            text = detail.raw;
        else if (detail.rawDropped)
            text = '(the body was larger than the inspector keeps; the JSON-lines file has accepted ones)';
        else
            text = '(the body was not read: ' + (detail.reason || 'nothing was sent') + ')';
        byId('raw').textContent = text;
    }

    function drawDetail() {
        const detail = state.detail;
        const title = byId('detail-title');
        const verdict = byId('detail-verdict');
        verdict.replaceChildren();
        if (detail) {
            title.textContent = 'Post ' + detail.id + ' · ' + (detail.applicationId || 'no application id')
                + ' · received ' + new Date(detail.received).toLocaleString();
            verdict.appendChild(verdictNode(detail));
        } else {
            title.textContent = 'Select a post to see its events';
        }
        drawNameFilter();
        drawEvents();
        drawProfile();
        drawRaw();
    }

    function showTab(tab) {
        state.tab = tab;
        for (const button of document.querySelectorAll('.tab-button'))
            button.classList.toggle('active', button.dataset.tab === tab);
        for (const name of ['events', 'profile', 'raw'])
            byId('tab-' + name).hidden = name !== tab;
    }

    async function select(id) {
        state.selected = id;
        markSelected();
        try {
            state.detail = await getJson('/api/batches/' + encodeURIComponent(id));
        } catch (error) {
            state.detail = null;
            byId('detail-title').textContent = 'Post ' + id + ' is no longer kept by the collector';
        }
        if (state.detail && !state.detail.accepted)
            showTab('raw');
        else if (state.detail && state.tab === 'raw')
            showTab('events');
        drawDetail();
        document.body.dataset.selected = String(id);
    }

    // --- polling --------------------------------------------------------------------------------

    async function poll() {
        try {
            const list = await getJson('/api/batches?after=' + state.latest);
            const changed = addPosts(list);
            if (changed)
                await refreshSummary();
            if (state.selected === null) {
                const newestAccepted = Array.from(state.posts.values()).filter((p) => p.accepted)
                    .sort((a, b) => b.id - a.id)[0];
                if (newestAccepted)
                    await select(newestAccepted.id);
            }
            state.failures = 0;
            setLive(true, 'live · checked ' + localClock(new Date().toISOString()));
            document.body.dataset.latest = String(state.latest);
        } catch (error) {
            ++state.failures;
            setLive(false, 'the collector is not answering');
        }
        setTimeout(poll, state.failures ? Math.min(5000, pollMsecs * (1 + state.failures)) : pollMsecs);
    }

    function start() {
        for (const button of document.querySelectorAll('.tab-button'))
            button.addEventListener('click', () => showTab(button.dataset.tab));
        byId('filter-name').addEventListener('change', drawEvents);
        byId('filter-text').addEventListener('input', drawEvents);
        drawDetail();
        refreshSummary().catch(() => {});
        poll();
    }

    // For scripts driving the page (the browser test): select a post as a click would.
    window.kelzoInspector = { select: select, showTab: showTab };

    start();
})();
