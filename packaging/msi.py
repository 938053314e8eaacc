#!/usr/bin/env python3
"""Writes the WiX source of the per-user installer for the staged download.

    python3 packaging/msi.py STAGE VERSION > gleanwright.wxs
    (cd STAGE && wixl -a x64 -o gleanwright.msi gleanwright.wxs)

The files' sources are named relative to STAGE.

The installer puts every file of STAGE under the user's programs folder
(%LOCALAPPDATA%\\Programs\\Orrinvale Gleanwright) without asking for
administrator rights, adds a Start-menu entry for the desktop program and an
entry in the list of installed programs, and replaces an older version in
place. The upgrade code never changes; the product code is derived from the
version, so one version always has the same code and a newer one replaces it.
"""
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

# Fixed for good: Windows finds the installed versions of the product by it.
UPGRADE_CODE = "6A1F0E58-2C7B-4D4B-9E1A-58C2F0B7D3E4"
NAMESPACE = uuid.UUID("0F7C2D4E-8B1A-4E35-A6D2-3C9B5E7A1F60")
REG_KEY = r"Software\Orrinvale\Gleanwright"


def guid(*parts):
    return str(uuid.uuid5(NAMESPACE, "/".join(parts))).upper()


def ident(prefix, rel):
    # Identifiers take letters, digits, "_" and "."; a short digest keeps them unique.
    safe = "".join(c if c.isalnum() else "_" for c in rel)
    return f"{prefix}_{safe[:40]}_{guid(prefix, rel)[:8]}"


def main():
    stage, version = sys.argv[1], sys.argv[2]
    parts = (version.split(".") + ["0", "0", "0"])[:3]
    msi_version = ".".join(parts)  # an installer compares the first three fields only
    components = []

    def tree(rel_dir, indent):
        out = []
        full = os.path.join(stage, rel_dir)
        for name in sorted(os.listdir(full)):
            rel = os.path.join(rel_dir, name) if rel_dir else name
            path = os.path.join(full, name)
            if os.path.isdir(path):
                out.append(f'{indent}<Directory Id="{ident("dir", rel)}" Name={quoteattr(name)}>')
                out += tree(rel, indent + "  ")
                out.append(f"{indent}</Directory>")
                continue
            cid = ident("cmp", rel)
            components.append(cid)
            # A per-user component is kept by a value under HKCU, not by its file.
            out += [
                f'{indent}<Component Id="{cid}" Guid="{guid("component", rel)}">',
                f'{indent}  <File Id="{ident("file", rel)}" Name={quoteattr(name)} '
                f'Source={quoteattr(rel.replace(os.sep, "/"))}/>',
                f'{indent}  <RegistryValue Root="HKCU" Key="{REG_KEY}\\Files" Name={quoteattr(rel)} '
                f'Type="integer" Value="1" KeyPath="yes"/>',
            ]
            if rel_dir:
                out.append(f'{indent}  <RemoveFolder Id="{ident("rm", rel)}" On="uninstall"/>')
            out.append(f"{indent}</Component>")
        return out

    files = tree("", "            ")
    components += ["StartMenu", "InstallFolder"]
    refs = "\n".join(f'      <ComponentRef Id="{c}"/>' for c in components)
    print(f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{guid('product', msi_version)}" Name="Orrinvale Gleanwright" Language="1033"
           Version="{msi_version}" Manufacturer="Orrinvale" UpgradeCode="{UPGRADE_CODE}">
    <Package Description="Orrinvale Gleanwright {version}" Manufacturer="Orrinvale" InstallerVersion="500"
             Compressed="yes" InstallScope="perUser"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of Orrinvale Gleanwright is already installed."/>
    <Media Id="1" Cabinet="gleanwright.cab" EmbedCab="yes"/>
    <Property Id="ALLUSERS" Value="2"/>
    <Property Id="MSIINSTALLPERUSER" Value="1"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Property Id="ARPNOREPAIR" Value="1"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="UserPrograms" Name="Programs">
          <Directory Id="INSTALLDIR" Name="Orrinvale Gleanwright">
{chr(10).join(files)}
            <Component Id="InstallFolder" Guid="{guid('component', 'install-folder')}">
              <RegistryValue Root="HKCU" Key="{REG_KEY}" Name="InstallFolder" Type="string" Value="[INSTALLDIR]"
                             KeyPath="yes"/>
              <RemoveFolder Id="RemoveInstallDir" On="uninstall"/>
            </Component>
          </Directory>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="StartMenu" Guid="{guid('component', 'start-menu')}">
          <Shortcut Id="StartMenuDesktop" Name="Orrinvale Gleanwright" Description="Bulk website contact enrichment"
                    Target="[INSTALLDIR]gleanwright.exe" WorkingDirectory="INSTALLDIR"/>
          <RegistryValue Root="HKCU" Key="{REG_KEY}" Name="StartMenu" Type="integer" Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="Complete" Level="1">
{refs}
    </Feature>
  </Product>
</Wix>""")


if __name__ == "__main__":
    main()
