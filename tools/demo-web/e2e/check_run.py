#!/usr/bin/env python3
"""Checks a run folder written over the demo web against what the demo sites hold.

    check_run.py [--tolerate KNOWN_JSON] RUN_DIR [EXPECTED_JSON]
    check_run.py --counts [EXPECTED_JSON] [KNOWN_JSON]

RUN_DIR is the run folder itself or a folder holding exactly one run folder.
Every difference is printed as one line; the exit status is 1 when there is any.
--tolerate accepts, for the rows KNOWN_JSON names, the row given there instead
of the expected one, and says so. --counts prints, as NAME=VALUE lines, the
figures the desktop program's status line and Results filters must show for
the same rows; with KNOWN_JSON a NAME_known=VALUE line follows each figure.
"""
import csv
import io
import json
import os
import re
import sys

HEADER = [
    "Domain", "Status", "HTTP Status", "Final URL", "Pages Crawled", "Company Name", "Title",
    "Language", "Business Emails", "Role Emails", "Phones", "WhatsApp", "Telegram",
    "Social Profiles", "Contact Forms", "Tech Stack (All)", "E-commerce", "CMS & Frameworks",
    "Marketing & CRM", "Analytics & Ads", "Infra & CDN", "SSL Issuer", "SSL Expiry Days",
    "Description", "Note", "Duration (ms)",
]
LIST_COLUMNS = {
    "Business Emails", "Role Emails", "Phones", "WhatsApp", "Telegram", "Social Profiles",
    "Contact Forms", "Tech Stack (All)", "E-commerce", "CMS & Frameworks", "Marketing & CRM",
    "Analytics & Ads", "Infra & CDN",
}
CATEGORY_COLUMN = {
    "E-commerce": "E-commerce", "CMS & Framework": "CMS & Frameworks",
    "Marketing & CRM": "Marketing & CRM", "Analytics & Ads": "Analytics & Ads",
    "Infra & CDN": "Infra & CDN",
}
# The category of every technology the demo sites carry.
TECH_CATEGORY = {
    "Shopify": "E-commerce", "WooCommerce": "E-commerce", "Magento": "E-commerce",
    "BigCommerce": "E-commerce", "PrestaShop": "E-commerce", "Stripe": "E-commerce",
    "PayPal": "E-commerce", "Klarna": "E-commerce", "Square": "E-commerce", "Braintree": "E-commerce",
    "WordPress": "CMS & Framework", "Webflow": "CMS & Framework", "Wix": "CMS & Framework",
    "Squarespace": "CMS & Framework", "Drupal": "CMS & Framework", "Joomla": "CMS & Framework",
    "Ghost": "CMS & Framework", "Next.js": "CMS & Framework", "Nuxt": "CMS & Framework",
    "React": "CMS & Framework", "Vue.js": "CMS & Framework", "Angular": "CMS & Framework",
    "Svelte": "CMS & Framework", "Django": "CMS & Framework", "Ruby on Rails": "CMS & Framework",
    "ASP.NET": "CMS & Framework",
    "HubSpot": "Marketing & CRM", "Klaviyo": "Marketing & CRM", "Mailchimp": "Marketing & CRM",
    "Intercom": "Marketing & CRM", "Zendesk": "Marketing & CRM", "Crisp": "Marketing & CRM",
    "Drift": "Marketing & CRM", "Tawk.to": "Marketing & CRM", "Calendly": "Marketing & CRM",
    "Gorgias": "Marketing & CRM",
    "Google Analytics 4": "Analytics & Ads", "Google Tag Manager": "Analytics & Ads",
    "Meta Pixel": "Analytics & Ads", "TikTok Pixel": "Analytics & Ads",
    "LinkedIn Insight": "Analytics & Ads", "Hotjar": "Analytics & Ads",
    "Microsoft Clarity": "Analytics & Ads", "Segment": "Analytics & Ads",
    "Plausible": "Analytics & Ads", "PostHog": "Analytics & Ads",
    "Cloudflare": "Infra & CDN", "CloudFront": "Infra & CDN", "Fastly": "Infra & CDN",
    "Akamai": "Infra & CDN", "Vercel": "Infra & CDN", "Netlify": "Infra & CDN", "AWS": "Infra & CDN",
    "cPanel": "Infra & CDN", "Plesk": "Infra & CDN", "Nginx": "Infra & CDN", "Apache": "Infra & CDN",
    "LiteSpeed": "Infra & CDN", "IIS": "Infra & CDN", "Caddy": "Infra & CDN",
}
DEMO_ISSUER = "Orrinvale Demo Trust"
# Certificates are made for 90 days when the demo web comes up: a fetch in the
# same second still sees 90 whole days, any later one 89.
DEMO_DAYS = "89"
DEMO_DAYS_FRESH = "90"
LIST_FILES = [
    "emails_all.txt", "emails_business.txt", "phones.txt", "whatsapp_telegram.txt", "socials.txt",
    "contact_forms.txt", "shopify_stores.txt", "ecommerce_domains.txt", "wordpress_sites.txt",
    "unreachable.txt",
]

problems = []


def problem(text):
    problems.append(text)
    print("FAIL  " + text)


def sanitize(cell):
    rest = cell.lstrip(" ")
    if rest and rest[0] in "\t\r+-=@":
        return "'" + cell
    return cell


def note_of(row):
    parts = []
    emails = len(row["Business Emails"]) + len(row["Role Emails"])
    if emails:
        parts.append("%d email" % emails)
    if row["Phones"]:
        parts.append("%d phone" % len(row["Phones"]))
    if row["Contact Forms"]:
        parts.append("form")
    if row["Tech Stack (All)"]:
        parts.append("%d tech" % len(row["Tech Stack (All)"]))
    return ", ".join(parts) or "HTTP %s (%s pages)" % (row["HTTP Status"], row["Pages Crawled"])


def complete(row):
    """Fills in every column that the expectation leaves to the rules."""
    full = {h: [] if h in LIST_COLUMNS else "" for h in HEADER}
    full.update({k: v for k, v in row.items() if k in HEADER})
    for tech in full["Tech Stack (All)"]:
        full[CATEGORY_COLUMN[TECH_CATEGORY[tech]]].append(tech)
    if full["Status"] == "OK":
        if "Note" not in row:
            full["Note"] = note_of(full)
        if full["Final URL"].startswith("https://"):
            if "SSL Issuer" not in row:
                full["SSL Issuer"] = DEMO_ISSUER
            if "SSL Expiry Days" not in row:
                full["SSL Expiry Days"] = DEMO_DAYS
    else:
        full["HTTP Status"] = "0"
        full["Pages Crawled"] = "0"
    return full


def find_run_dir(path):
    if os.path.exists(os.path.join(path, "enriched_master.csv")):
        return path
    subs = [os.path.join(path, d) for d in sorted(os.listdir(path))
            if os.path.isdir(os.path.join(path, d))]
    if len(subs) != 1:
        sys.exit("check_run: %s holds %d folders, expected one run folder" % (path, len(subs)))
    return subs[0]


def cell_problems(line, want):
    """The differences between a CSV line and an expected row."""
    out = []
    full = complete(want)
    for i, col in enumerate(HEADER):
        if col == "Duration (ms)":
            if not re.fullmatch(r"\d+", line[i]) or int(line[i]) < want.get("min_duration_ms", 0):
                out.append("%s: Duration (ms) is %r" % (want["Domain"], line[i]))
            continue
        if col == "Description" and col not in want:
            continue
        value = full[col]
        cell = sanitize("; ".join(value) if col in LIST_COLUMNS else value)
        if col == "SSL Expiry Days" and cell == DEMO_DAYS and line[i] == DEMO_DAYS_FRESH:
            continue
        if line[i] != cell:
            out.append("%s: %s\n      got  %r\n      want %r" % (want["Domain"], col, line[i], cell))
    return out


def check_master(run_dir, rows, known):
    """Checks the master CSV; returns the rows as they were met (expected or known)."""
    raw = open(os.path.join(run_dir, "enriched_master.csv"), "rb").read()
    if not raw.startswith(b"\xef\xbb\xbf"):
        problem("enriched_master.csv does not begin with the UTF-8 byte order mark")
    if b"\r\n" in raw.replace(b'"\r\n', b""):
        problem("enriched_master.csv has carriage returns at line ends")
    if not raw.endswith(b"\n"):
        problem("enriched_master.csv does not end with a line feed")
    table = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
    if not table or table[0] != HEADER:
        problem("enriched_master.csv header is %r" % (table[0] if table else None))
        return rows
    got = table[1:]
    domains = [r[0] for r in got]
    want_domains = [r["Domain"] for r in rows]
    if domains != want_domains:
        problem("enriched_master.csv domains in order:\n      got  %s\n      want %s" % (domains, want_domains))
    by_domain = {r[0]: r for r in got}
    met = []
    for want in rows:
        line = by_domain.get(want["Domain"])
        if line is None:
            met.append(want)
            continue
        if len(line) != len(HEADER):
            problem("%s: %d cells instead of %d" % (want["Domain"], len(line), len(HEADER)))
            met.append(want)
            continue
        diffs = cell_problems(line, want)
        alt = known.get(want["Domain"])
        if diffs and alt and not cell_problems(line, alt["row"]):
            print("KNOWN %s: %s" % (want["Domain"], alt["reason"]))
            met.append(alt["row"])
            continue
        for d in diffs:
            problem(d)
        met.append(want)
    return met


def check_lists(run_dir, rows):
    full = [complete(r) for r in rows]
    sets = {name: set() for name in LIST_FILES}
    for r in full:
        sets["emails_all.txt"].update(r["Business Emails"] + r["Role Emails"])
        sets["emails_business.txt"].update(r["Business Emails"])
        sets["phones.txt"].update(r["Phones"])
        sets["whatsapp_telegram.txt"].update(r["WhatsApp"] + r["Telegram"])
        sets["socials.txt"].update(r["Social Profiles"])
        sets["contact_forms.txt"].update(r["Contact Forms"])
        if "Shopify" in r["Tech Stack (All)"]:
            sets["shopify_stores.txt"].add(r["Domain"])
        if r["E-commerce"]:
            sets["ecommerce_domains.txt"].add(r["Domain"])
        if "WordPress" in r["Tech Stack (All)"]:
            sets["wordpress_sites.txt"].add(r["Domain"])
        if r["Status"] != "OK":
            sets["unreachable.txt"].add(r["Domain"])
    for name in LIST_FILES:
        want = "".join(v + "\n" for v in sorted(sets[name], key=lambda s: s.encode()))
        got = open(os.path.join(run_dir, name), "rb").read().decode("utf-8")
        if got != want:
            problem("%s\n      got  %r\n      want %r" % (name, got, want))
    return {name: len(sets[name]) for name in LIST_FILES}, sum(r["Status"] == "OK" for r in full)


CONTACT_KINDS = [
    ("Business Emails", "business email"), ("Role Emails", "role email"), ("Phones", "phone"),
    ("WhatsApp", "whatsapp"), ("Telegram", "telegram"), ("Social Profiles", "social"),
    ("Contact Forms", "contact form"),
]


def check_contacts(run_dir, rows):
    """contacts.csv: one row per kept contact of every record, in table order and the
    order of the kinds, each naming a page of the site; the rows of the expectation
    that give "Contact Pages" name exactly those pages."""
    raw = open(os.path.join(run_dir, "contacts.csv"), "rb").read()
    if not raw.startswith(b"\xef\xbb\xbf"):
        problem("contacts.csv does not begin with the UTF-8 byte order mark")
    table = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
    if not table or table[0] != ["Domain", "Kind", "Value", "Page"]:
        problem("contacts.csv header is %r" % (table[0] if table else None))
        return
    want = []
    for r in rows:
        full = complete(r)
        for col, kind in CONTACT_KINDS:
            for v in full[col]:
                want.append((r["Domain"], kind, sanitize(v), r.get("Contact Pages", {}).get(v)))
    got = table[1:]
    if [tuple(g[:3]) for g in got] != [w[:3] for w in want]:
        problem("contacts.csv rows:\n      got  %s\n      want %s" % ([g[:3] for g in got], [w[:3] for w in want]))
        return
    for g, w in zip(got, want):
        page = g[3] if len(g) == 4 else ""
        if w[3] is not None and page != w[3]:
            problem("contacts.csv: %s %s: page %r, want %r" % (w[0], w[2], page, w[3]))
        elif not re.match(r"https?://", page) or (w[1] == "contact form" and page != g[2]):
            problem("contacts.csv: %s %s: page %r" % (w[0], w[2], page))


def check_summary(run_dir, rows, counts, ok):
    lines = open(os.path.join(run_dir, "summary.txt"), "rb").read().decode("utf-8").split("\n")
    want = [
        "Orrinvale Gleanwright \u2014 Run Summary", "=" * 49, None,
        "Total Domains:      %d" % len(rows),
        "Reachable (OK):     %d" % ok,
        "Unreachable:        %d" % counts["unreachable.txt"],
        "All Unique Emails:  %d" % counts["emails_all.txt"],
        "Business Emails:    %d" % counts["emails_business.txt"],
        "Phones:             %d" % counts["phones.txt"],
        "WhatsApp/Telegram:  %d" % counts["whatsapp_telegram.txt"],
        "Social Profiles:    %d" % counts["socials.txt"],
        "Contact Forms:      %d" % counts["contact_forms.txt"],
        "Shopify Stores:     %d" % counts["shopify_stores.txt"],
        "E-commerce Sites:   %d" % counts["ecommerce_domains.txt"],
        "WordPress Sites:    %d" % counts["wordpress_sites.txt"],
        "",
    ]
    if len(lines) != len(want):
        problem("summary.txt has %d lines:\n%s" % (len(lines) - 1, "\n".join(lines)))
        return
    for got, exp in zip(lines, want):
        if exp is None:
            if not re.fullmatch(r"Generated:          \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", got):
                problem("summary.txt: %r" % got)
        elif got != exp:
            problem("summary.txt: got %r, want %r" % (got, exp))


def counts_of(rows):
    full = [complete(r) for r in rows]
    emails = [len(r["Business Emails"]) + len(r["Role Emails"]) for r in full]
    figures = {
        "total": len(full),
        "ok": sum(r["Status"] == "OK" for r in full),
        "emails": sum(emails),
        "phones": sum(len(r["Phones"]) for r in full),
        "forms": sum(bool(r["Contact Forms"]) for r in full),
        "ecom": sum(bool(r["E-commerce"]) for r in full),
        "has_email": sum(bool(n) for n in emails),
        "has_phone": sum(bool(r["Phones"]) for r in full),
        "unreachable": sum(r["Status"] != "OK" for r in full),
    }
    return figures


def print_counts(rows, known):
    figures = counts_of(rows)
    alt = counts_of([known[r["Domain"]]["row"] if r["Domain"] in known else r for r in rows])
    for k, v in figures.items():
        print("%s=%d" % (k, v))
        if known:
            print("%s_known=%d" % (k, alt[k]))


def load_known(path):
    if not path:
        return {}
    return {k["row"]["Domain"]: k for k in json.load(open(path))["rows"]}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    if args[0] == "--counts":
        path = args[1] if len(args) > 1 else os.path.join(here, "expected.json")
        print_counts(json.load(open(path))["rows"], load_known(args[2] if len(args) > 2 else None))
        return 0
    known = {}
    if args[0] == "--tolerate":
        known = load_known(args[1])
        args = args[2:]
    expected = json.load(open(args[1] if len(args) > 1 else os.path.join(here, "expected.json")))
    run_dir = find_run_dir(args[0])
    # The run journal is there when the program keeps one; the rest always.
    names = sorted(n for n in os.listdir(run_dir) if n != "journal.jsonl")
    want_names = sorted(["enriched_master.csv", "summary.txt", "contacts.csv"] + LIST_FILES)
    if names != want_names:
        problem("run folder holds %s" % names)
    if all(os.path.exists(os.path.join(run_dir, n)) for n in want_names):
        rows = check_master(run_dir, expected["rows"], known)
        counts, ok = check_lists(run_dir, rows)
        check_summary(run_dir, rows, counts, ok)
        check_contacts(run_dir, rows)
    print("check_run: %s: %s" % (run_dir, "%d differences" % len(problems) if problems else "as expected"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
