"""The page-file table follows build-cache/client: a copy of the source tree is built, page files
are deleted and renamed, the copy is built again, and the table is read back each time.

    page_table_follows_folder.py <source-dir> <work-dir>

CMAKE names the cmake to use and CMAKE_GENERATOR the generator of the copy's build.
"""

import os
import shutil
import subprocess
import sys
import unittest

SOURCE, WORK = sys.argv[1], sys.argv[2]
CMAKE = os.environ.get("CMAKE", "cmake")
GENERATOR = os.environ.get("CMAKE_GENERATOR", "Ninja")
GENERATING = "Generating the application context"


def not_source(folder, names):
    """Build folders (they hold a CMakeCache.txt), the git folder and installed node packages."""
    return [n for n in names if n in (".git", "node_modules")
            or os.path.exists(os.path.join(folder, n, "CMakeCache.txt"))]


def files_under(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out["/" + os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return out


class PageTableFollowsFolder(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        self.tree = os.path.join(WORK, "tree")
        self.build = os.path.join(WORK, "build")
        self.pages = os.path.join(self.tree, "build-cache", "client")
        shutil.copytree(SOURCE, self.tree, ignore=not_source, symlinks=True)
        self.run_cmake("-S", self.tree, "-B", self.build, "-G", GENERATOR, "-DCMAKE_BUILD_TYPE=Debug",
                       "-DTOLVANE_WEBKITGTK=OFF", "-DTOLVANE_TESTS=ON")
        self.dumps = 0

    def tearDown(self):
        shutil.rmtree(WORK, ignore_errors=True)

    def run_cmake(self, *args):
        done = subprocess.run([CMAKE, *args], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def build_and_read(self):
        """Builds the table's reader; returns the build's output and the table as {key: bytes}."""
        output = self.run_cmake("--build", self.build, "--target", "page_table_dump", "--parallel", "2")
        self.dumps += 1
        out = os.path.join(WORK, f"table-{self.dumps}")
        reader = os.path.join(self.build, "tests", "context_build", "page_table_dump")
        subprocess.run([reader, out], check=True, capture_output=True)
        return output, files_under(out)

    def assert_table_is_folder(self, table):
        folder = files_under(self.pages)
        self.assertEqual(sorted(table), sorted(folder))
        for key, data in folder.items():
            if not key.endswith(".html"):  # pages are stored re-serialised
                self.assertEqual(table[key], data, key)

    def test_deleted_and_renamed_files_leave_the_table(self):
        output, table = self.build_and_read()
        self.assert_table_is_folder(table)
        self.assertIn(GENERATING, output)
        self.assertIn("/shore.webp", table)
        output, _ = self.build_and_read()  # nothing changed yet
        self.assertNotIn(GENERATING, output)

        # Renames keep each file's time: nothing that remains is newer than the table.
        os.remove(os.path.join(self.pages, "shore.webp"))
        os.rename(os.path.join(self.pages, "fonts", "lahzeh-light.woff2"),
                  os.path.join(self.pages, "fonts", "lahzeh-display.woff2"))
        os.rename(os.path.join(self.pages, "fonts.css"), os.path.join(self.pages, "faces.css"))
        output, table = self.build_and_read()
        self.assert_table_is_folder(table)
        self.assertIn(GENERATING, output)
        for gone in ("/shore.webp", "/fonts/lahzeh-light.woff2", "/fonts.css"):
            self.assertNotIn(gone, table)
        for new in ("/fonts/lahzeh-display.woff2", "/faces.css"):
            self.assertIn(new, table)

        # A file moved back under its old name, with its old time, is back in the table.
        os.rename(os.path.join(self.pages, "faces.css"), os.path.join(self.pages, "fonts.css"))
        output, table = self.build_and_read()
        self.assert_table_is_folder(table)
        self.assertIn(GENERATING, output)
        self.assertIn("/fonts.css", table)

        # Nothing changed: the generator does not run again.
        output, table = self.build_and_read()
        self.assertNotIn(GENERATING, output)
        self.assert_table_is_folder(table)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
